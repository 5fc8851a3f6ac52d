#!/usr/bin/env bash
# zuvo-cli browse against a browse peer on loopback: roots, a root's entries, and a download
# into Downloads/Zuvo/<device name> - <root name>.
#   browse_cli_test.sh ZUVO_CLI BROWSE_PEER
set -uo pipefail
cli=$(readlink -f "$1")
peer=$(readlink -f "$2")
work=$(mktemp -d /tmp/zuvo-browse-e2e.XXXXXX)
trap 'kill $peer_pid 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "$0")/checks.sh"
source "$(dirname "$0")/wait.sh"

mkdir -p "$work/phone/dcim" "$work/phone/documents" "$work/home"
head -c 600000 /dev/urandom > "$work/phone/dcim/IMG_0001.jpg"
echo "minutes" > "$work/phone/documents/notes.txt"
"$peer" "$work/phone" --name "Pixel 8" > "$work/peer.out" 2> "$work/peer.err" &
peer_pid=$!
wait_until 5 "the browse peer's port" test -s "$work/peer.out" || { cat "$work/peer.err"; exit 1; }
port=$(head -n1 "$work/peer.out")
run() {
  env HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_DOWNLOAD_DIR="$work/home/Downloads" "$cli" "$@"
}

run browse "127.0.0.1:$port" > "$work/roots" 2> "$work/roots.err"
check "browse lists the roots" grep -qE "^primary:dcim	dcim	folder	" "$work/roots"
run browse "127.0.0.1:$port" primary:dcim > "$work/dcim" 2> "$work/dcim.err"
check "browse ROOT lists its entries" grep -qE "	IMG_0001\\.jpg	file	600000	" "$work/dcim"
id=$(awk -F'\t' '$2 == "IMG_0001.jpg" { print $1 }' "$work/dcim")
run browse "127.0.0.1:$port" dcim --get "$id" > "$work/get" 2> "$work/get.err"
check "browse --get exits 0" test $? -eq 0
saved="$work/home/Downloads/Zuvo/Pixel 8 - dcim/IMG_0001.jpg"
check "the file is saved under the device and root names" cmp -s "$work/phone/dcim/IMG_0001.jpg" "$saved"
run browse "127.0.0.1:$port" dcim --get no-such-id > /dev/null 2>&1
check "an unknown id fails" test $? -eq 1
run browse --help > /dev/null
check "browse --help" test $? -eq 0

if [ "$failures" -ne 0 ]; then
  for f in "$work"/*.out "$work"/*.err "$work"/roots "$work"/dcim "$work"/get; do echo "== $f"; cat "$f"; done
  exit 1
fi
echo "all checks passed"
