#!/usr/bin/env bash
# A folder of small files sent whole beside the same files given one by one (zuvo-cli send DIR
# against zuvo-cli send FILE...), over loopback into a tmpfs, runs alternating; then a large
# folder handed to the desktop app until its send screen is up (bench/listing_bench).
#   bench/folder_bench.sh [--runs N] [--files N] [--list-files N]
# Everything runs in a network namespace of its own with only loopback. Build Release first
# (bench/run.sh does): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=5 files=10000 list_files=100000 build=build-release
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --list-files) list_files=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--files N] [--list-files N]" >&2; exit 2 ;;
  esac
done
if [ -z "${ZUVO_FOLDER_BENCH_INSIDE:-}" ]; then
  cmake --build "$build" -j2 --target zuvo-cli listing_bench >/dev/null
  ZUVO_FOLDER_BENCH_INSIDE=1 exec scripts/in-netns.sh bash "$0" --runs "$runs" --files "$files" --list-files "$list_files"
fi

root=$(pwd)
cli="$root/$build/src/zuvo-cli"
work=$(mktemp -d /tmp/zuvo-folder-bench.XXXXXX)
mount -t tmpfs -o size=4G tmpfs "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  cd /
  umount "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
# The folder: FILES files of 4 KiB in 10 sub-folders.
python3 - "$work/src/Album" "$files" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(top, "day %02d" % (i % 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "IMG_%05d.jpg" % i), "wb") as f:
        f.write(os.urandom(4096))
PY
mapfile -t one_by_one < <(find "$work/src/Album" -type f | sort)

user_env() {
  local home="$work/users/$1"
  mkdir -p "$home/Downloads" "$home/.runtime"
  chmod 700 "$home/.runtime"
  echo HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_DOWNLOAD_DIR="$home/Downloads" XDG_RUNTIME_DIR="$home/.runtime"
}

port=47101
# one LABEL ARGS...: one send -> receive --once; prints the wall seconds of the send.
one() {
  local label=$1; shift
  port=$((port + 1))
  rm -rf "$work/users/recv/Downloads/Zuvo" "$work/users/recv/.local/share/Zuvo/Zuvo/partials"
  # shellcheck disable=SC2046
  env $(user_env recv) "$cli" receive --accept-all --once --no-announce --port "$port" > "$work/recv.out" 2> "$work/recv.err" &
  local recv=$!
  pids+=("$recv")
  for _ in $(seq 200); do grep -q '^listening as' "$work/recv.out" 2>/dev/null && break; sleep 0.05; done
  local t0 t1
  t0=$(date +%s%N)
  # shellcheck disable=SC2046
  env $(user_env send) "$cli" send "$@" --to "127.0.0.1:$port" > "$work/send.out" 2> "$work/send.err"
  t1=$(date +%s%N)
  wait "$recv"
  grep -q '^completed' "$work/send.out" || { cat "$work/send.out" "$work/send.err" "$work/recv.err" >&2; exit 1; }
  local received
  received=$(find "$work/users/recv/Downloads/Zuvo" -type f | wc -l)
  [ "$received" = "$files" ] || { echo "$label: $received files arrived, not $files" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v l="$label" 'BEGIN { printf "%s %.3f\n", l, (b - a) / 1e9 }'
}

results=()
for r in $(seq "$runs"); do
  results+=("$(one files "${one_by_one[@]}")")
  results+=("$(one folder "$work/src/Album")")
  echo "run $r: ${results[-2]#files } s one by one, ${results[-1]#folder } s as a folder"
done
# The folder arrived with its structure in the last run.
[ -d "$work/users/recv/Downloads/Zuvo/Album/day 09" ] || { echo "the folder arrived without its structure" >&2; exit 1; }
printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
rows = [l.split() for l in sys.stdin]
f = statistics.median(float(s) for l, s in rows if l == "files")
d = statistics.median(float(s) for l, s in rows if l == "folder")
n = int(sys.argv[1])
print("%d files of 4 KiB: one by one %.3f s (%.0f files/s), as a folder %.3f s (%.0f files/s); ratio folder/one-by-one speed %.2fx (target at least 0.95x)" % (n, f, n / f, d, n / d, f / d))
' "$files"

echo "--- a folder of $list_files files handed to the app, until its send screen is up (tmpfs):"
"$root/$build/bench/listing_bench" --files "$list_files" --runs "$runs" --dir "$work" 2>/dev/null
