#!/usr/bin/env bash
# Three hosts on one /24 (A also on a second /24 with a fourth host), each with its own
# avahi-daemon, run zuvo-cli against each other: discovery by DNS-SD and by scan, a batch sent
# by fingerprint, a resume after the sender is killed, a rejection, a receiver-side cancel, and
# a host that goes away.
#   multi_host_test.sh ZUVO_CLI
set -uo pipefail
PS4='+ ${SECONDS}s '

cli=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
e2e_start
source "$here/checks.sh"

e2e_bridge zbr1
e2e_bridge zbr2
e2e_host zuvo-a zbr1 10.231.1.10/24 zbr2 10.231.2.10/24
ip -n zuvo-a addr add 10.231.1.20/24 dev eth0 # a second address in the same /24
e2e_host zuvo-b zbr1 10.231.1.11/24
e2e_host zuvo-c zbr1 10.231.1.12/24
e2e_host zuvo-d zbr2 10.231.2.13/24

out="$E2E_DIR/out"
mkdir -p "$out"
pids=()
start_receiver() { # start_receiver HOST ARGS...: runs zuvo-cli receive in the background
  local host=$1; shift
  e2e_bg "$host" "$out/$host.recv" "$out/$host.recv.err" "$cli" receive "$@"
  pids+=($!)
  eval "recv_pid_${host//-/_}=$!"
  wait_for "$out/$host.recv" '^listening as' 15 || exit 1
}
fingerprint_of() { sed -nE 's/^listening as .* \(([0-9a-f]{8})\) on port.*/\1/p' "$out/$1.recv" | head -n1; }
# partial_over DIR BYTES: a partial file in DIR holds more than BYTES; its size is left in size.
partial_over() {
  size=$(stat -c %s "$1"/*/*.part 2>/dev/null | head -n1)
  [ "${size:-0}" -gt "$2" ]
}
done_lines_reach() { [ "$(grep -c '^done: ' "$1" 2>/dev/null)" -ge "$2" ]; } # done_lines_reach OUT N

start_receiver zuvo-a
start_receiver zuvo-b --accept-all
start_receiver zuvo-c
start_receiver zuvo-d --accept-all
fpA=$(fingerprint_of zuvo-a); fpB=$(fingerprint_of zuvo-b); fpC=$(fingerprint_of zuvo-c); fpD=$(fingerprint_of zuvo-d)
echo "fingerprints: a=$fpA b=$fpB c=$fpC d=$fpD"

# --- discovery
e2e_bg zuvo-a "$out/devices" "$out/devices.err" "$cli" devices
devices_pid=$!
check "A lists B by DNS-SD under its .local name" \
  wait_for "$out/devices" "^found	zuvo-b	$fpB	zuvo-b\\.local\\.?	linux	wifi$" 15
check "A lists D on its second link" wait_for "$out/devices" "^found	zuvo-d	$fpD	" 15

e2e_on zuvo-a "$cli" scan > "$out/scan" 2> "$out/scan.err"
check "scan finds B under its address" grep -qE "^zuvo-b	$fpB	10\\.231\\.1\\.11	linux$" "$out/scan"
check "scan finds C" grep -qE "^zuvo-c	$fpC	10\\.231\\.1\\.12	" "$out/scan"
check "scan finds D on the second /24" grep -qE "^zuvo-d	$fpD	10\\.231\\.2\\.13	" "$out/scan"
check "scan skips the prober itself" bash -c "! grep -q '$fpA' '$out/scan'"

# --- a batch sent by fingerprint
src="$E2E_DIR/zuvo-a/home/photo.jpg"
head -c 700000 /dev/urandom > "$src"
touch -d '2024-03-04 05:06:07.250' "$src"
e2e_on zuvo-a "$cli" send "$src" --to "$fpB" > "$out/send1" 2> "$out/send1.err"
check "send by fingerprint completes" test $? -eq 0
saved="$E2E_DIR/zuvo-b/home/Downloads/Zuvo/Photos/photo.jpg"
check "the file lands in Downloads/Zuvo/Photos byte-identical" cmp -s "$src" "$saved"
check "with its modification time" test "$(stat -c %Y "$src")" = "$(stat -c %Y "$saved")"

# --- a folder, whole: its files under Downloads/Zuvo/<folder>/, a link inside it left behind
album="$E2E_DIR/zuvo-a/home/Album"
mkdir -p "$album/day 1/raw" "$album/day 2"
head -c 3000 /dev/urandom > "$album/day 1/a.jpg"
head -c 5000 /dev/urandom > "$album/day 1/raw/a.dng"
head -c 7000 /dev/urandom > "$album/day 2/notes.txt"
ln -s "$src" "$album/day 2/link.jpg"
e2e_on zuvo-a "$cli" send "$album" --to "$fpB" > "$out/send-folder" 2> "$out/send-folder.err"
check "a folder send completes" test $? -eq 0
check "the folder arrives with its structure, byte-identical, without the link" \
  diff -r --no-dereference -x link.jpg "$album" "$E2E_DIR/zuvo-b/home/Downloads/Zuvo/Album"
check "the link was not followed" test ! -e "$E2E_DIR/zuvo-b/home/Downloads/Zuvo/Album/day 2/link.jpg"

# --- a sender killed mid-file resumes above 0
big="$E2E_DIR/zuvo-a/home/big.bin"
head -c 1048576 /dev/urandom > "$E2E_DIR/block"
for _ in $(seq 1536); do cat "$E2E_DIR/block"; done > "$big"
partials="$E2E_DIR/zuvo-b/home/.local/share/Zuvo/Zuvo/partials"
e2e_bg zuvo-a "$out/send2" "$out/send2.err" "$cli" send "$big" --to 10.231.1.11
sender=$!
wait_until --every 0.005 20 "B's partial file to pass 20 MB" partial_over "$partials" 20000000
kill -9 "$sender" 2>/dev/null; wait "$sender" 2>/dev/null
check "the killed sender left a partial file" test "${size:-0}" -gt 0
# The receiver ends the killed transfer once it has worked through what was already sent: wait
# for its third "done:" line (the photo's and the folder's came first), or the retry finds it
# still receiving.
wait_until 120 "B's third done line" done_lines_reach "$out/zuvo-b.recv" 3
e2e_on zuvo-a "$cli" send "$big" --to 10.231.1.11 > "$out/send3" 2> "$out/send3.err"
check "the second send completes" test $? -eq 0
first=$(grep -m1 -E '^big\.bin  ' "$out/send3.err")
echo "     first progress line of the retry: $first"
check "the retry resumes above 0" bash -c "[[ '$first' != *'  0 B / '* ]]"
# Its kind comes from its bytes (random ones now and then look like a document's): found by
# the receiver's line.
saved_big=$(grep '^saved .*/big\.bin$' "$out/zuvo-b.recv" | tail -n1 | sed 's/^saved //')
check "the resumed file is byte-identical" cmp -s "$big" "${saved_big:-missing}"

# --- a rejection
e2e_on zuvo-a "$cli" send "$src" --to "$fpC" > "$out/send4" 2> "$out/send4.err"
check "a rejected batch exits 3" test $? -eq 3

# --- a receiver-side cancel
e2e_bg zuvo-a "$out/send5" "$out/send5.err" "$cli" send "$big" --to 10.231.2.13
sender=$!
partialsD="$E2E_DIR/zuvo-d/home/.local/share/Zuvo/Zuvo/partials"
wait_until --every 0.005 20 "D's partial file to pass 1 MB" partial_over "$partialsD" 1000000
kill -INT "$recv_pid_zuvo_d"
wait "$sender"; code=$?
check "a receiver-side cancel ends the sender with exit 4" test "$code" -eq 4
wait "$recv_pid_zuvo_d"; code=$?
check "and the receiver with exit 4" test "$code" -eq 4

# --- a host that goes away
kill -TERM "$recv_pid_zuvo_b"
check "B disappears from A's list on its lost notification" wait_for "$out/devices" "^lost	zuvo-b	$fpB$" 15

kill -TERM "$devices_pid" "${pids[@]}" 2>/dev/null
wait "$devices_pid" "${pids[@]}" 2>/dev/null
if [ "$failures" -ne 0 ]; then
  echo "--- outputs"; for f in "$out"/*; do echo "== $f"; cat "$f"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
