#!/usr/bin/env bash
# Benchmarks of the desktop app, in one network namespace with only loopback and test hosts
# (each with its own avahi-daemon) on a bridge inside it:
#   1. start to window shown (zuvo under Xvfb), median of N starts
#   2. resident memory at idle with two devices listed
#   3. wake-ups at idle: context switches of all its threads over 10 s
#   4. a 1 GiB file received through the app (dialog accepted) beside the bare receiver service;
#      then a trusted device's batch of 75,000 folders cut before its last file: the longest
#      event-loop step while it ends and its folders are cleaned up (target 50 ms)
#   bench/window_bench.sh [--runs N] [--bytes N] [--build DIR [--type CMAKE_BUILD_TYPE]]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
bytes=1073741824
build=build-release
type=Release
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --bytes) bytes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --type) type="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--bytes N] [--build DIR [--type CMAKE_BUILD_TYPE]]" >&2; exit 2 ;;
  esac
done

if [ "${ZUVO_WINDOW_BENCH_INSIDE:-}" != 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DZUVO_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target zuvo zuvo-cli app_receive_bench
  ZUVO_WINDOW_BENCH_INSIDE=1 exec scripts/in-netns.sh bash "$0" --runs "$runs" --bytes "$bytes" --build "$build"
fi

root=$(pwd)
zuvo="$root/$build/src/zuvo"
cli="$root/$build/src/zuvo-cli"
source tests/e2e/hosts.sh
e2e_guard
trap "set +e; e2e_cleanup" EXIT
ip link set lo up

e2e_bridge zbrb
e2e_host zuvo-w zbrb 10.231.6.10/24
e2e_host zuvo-a zbrb 10.231.6.11/24
e2e_host zuvo-b zbrb 10.231.6.12/24
out="$E2E_DIR/out"
mkdir -p "$out"

e2e_bg zuvo-w "$out/xvfb.display" "$out/xvfb.err" Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24
xvfb_pid=$!
wait_for "$out/xvfb.display" '^[0-9]+$' 15
display=":$(head -n1 "$out/xvfb.display")"
on_display() { e2e_on zuvo-w env DISPLAY="$display" "$@"; }

echo "== 1. start to window shown, $runs starts (target 300 ms)"
times=()
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s%N)
  e2e_bg zuvo-w "$out/zuvo.out" "$out/zuvo.err" env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$zuvo"
  pid=$!
  until on_display xdotool search --onlyvisible --name '^Zuvo$' >/dev/null 2>&1; do :; done
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  times+=("$ms")
  echo "start $i: ${ms} ms"
  if [ "$i" -lt "$runs" ]; then kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; fi
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
echo "median: ${median} ms"

echo
echo "== 2. resident memory at idle with two devices listed"
e2e_bg zuvo-a "$out/a.recv" "$out/a.err" "$cli" receive --accept-all
e2e_bg zuvo-b "$out/b.recv" "$out/b.err" "$cli" receive --accept-all
wait_for "$out/zuvo.err" 'saw zuvo-a' 30 >/dev/null
wait_for "$out/zuvo.err" 'saw zuvo-b' 30 >/dev/null
sleep 5
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
echo "VmRSS: $((rss / 1024)) MiB ($rss kB)"

echo
echo "== 3. wake-ups at idle over 10 s"
switches() { cat /proc/"$pid"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }
before=$(switches); sleep 10; after=$(switches)
echo "context switches: $((after - before)) in 10 s ($(( (after - before) / 10 ))/s)"
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
window_rss=$rss
window_switches=$((after - before))

echo
echo "== 3b. the same with the window closed (zuvo --hidden, as started at login)"
e2e_bg zuvo-w "$out/hidden.out" "$out/hidden.err" env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$zuvo" --hidden
pid=$!
wait_for "$out/hidden.err" 'saw zuvo-a' 30 >/dev/null
wait_for "$out/hidden.err" 'saw zuvo-b' 30 >/dev/null
sleep 5
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
before=$(switches); sleep 10; after=$(switches)
echo "VmRSS: $((rss / 1024)) MiB ($rss kB), window shown: $((window_rss / 1024)) MiB"
echo "context switches: $((after - before)) in 10 s, window shown: $window_switches"
kill -TERM "$pid" "$xvfb_pid" 2>/dev/null || true

echo
echo "== 4. $bytes bytes received through the app beside the bare receiver service; a cut folder batch"
"$root/$build/bench/app_receive_bench" --cli "$cli" --bytes "$bytes" --runs 3
