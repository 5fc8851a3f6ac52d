#!/usr/bin/env bash
# The cost of saving durably: a batch of N files of 4 KiB received into a folder on a real disk
# and on tmpfs, each with and without its syncs (eatmydata turns fsync into nothing).
#   bench/small_files_disk.sh [--files N] [--disk DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
files=10000
disk=${TMPDIR_DISK:-$PWD/build-bench-disk}
while [ $# -gt 0 ]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --disk) disk=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--disk DIR]" >&2; exit 2 ;;
  esac
done
build=${ZUVO_BUILD_DIR:-build}
if [ -z "${ZUVO_BENCH_INSIDE:-}" ]; then
  ZUVO_BENCH_INSIDE=1 exec scripts/in-netns.sh bash "$0" --files "$files" --disk "$disk"
fi
cli="$PWD/$build/src/zuvo-cli"
command -v eatmydata >/dev/null || { echo "needs eatmydata (apt-get install eatmydata)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/zuvo-small.XXXXXX)
mount -t tmpfs -o size=2G tmpfs "$tmp"
mkdir -p "$disk"
trap 'umount "$tmp" 2>/dev/null; rm -rf "$tmp" "$disk/run"' EXIT
src="$tmp/src"
mkdir -p "$src"
python3 - "$src" "$files" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    with open(os.path.join(sys.argv[1], f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(4096))
PY
mapfile -t list < <(find "$src" -type f | sort)

port=54000
one() { # one LABEL FOLDER [WRAPPER...]
  local label=$1 where=$2; shift 2
  port=$((port + 1))
  rm -rf "$where/run"; mkdir -p "$where/run/recv" "$where/run/send"
  env HOME="$where/run/recv" XDG_DATA_HOME="$where/run/recv/.local/share" XDG_CONFIG_HOME="$where/run/recv/.config" \
    XDG_DOWNLOAD_DIR="$where/run/recv/Downloads" "$@" "$cli" receive --accept-all --once --no-announce --port "$port" \
    > "$where/run/recv.out" 2> "$where/run/recv.err" &
  local recv=$!
  for _ in $(seq 200); do grep -q '^listening as' "$where/run/recv.out" 2>/dev/null && break; sleep 0.05; done
  local t0 t1
  t0=$(date +%s%N)
  env HOME="$tmp/sendhome" XDG_DATA_HOME="$tmp/sendhome/.local/share" XDG_CONFIG_HOME="$tmp/sendhome/.config" \
    "$cli" send "${list[@]}" --to "127.0.0.1:$port" > "$where/run/send.out" 2> "$where/run/send.err"
  t1=$(date +%s%N)
  wait "$recv"
  local n
  n=$(find "$where/run/recv/Downloads/Zuvo" -type f | wc -l)
  awk -v l="$label" -v ms=$(((t1 - t0) / 1000000)) -v n="$n" -v f="$files" \
    'BEGIN { printf "%-28s %6d ms  %6.0f files/s  (%d of %d saved)\n", l, ms, f * 1000 / ms, n, f }'
}
echo "$files files of 4 KiB, one batch, loopback"
for round in 1 2; do
  one "disk, synced" "$disk"
  one "disk, syncs skipped" "$disk" eatmydata
  one "tmpfs" "$tmp"
done
