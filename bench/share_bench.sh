#!/usr/bin/env bash
# From zuvo-share to the send screen drawn (the line zuvo prints at its first paint), median of
# N shares of two files, on a test host with Xvfb inside one network namespace:
#   1. zuvo already running: zuvo-share hands zuvo://send to it
#   2. zuvo not running: zuvo-share starts it with zuvo://send
# Each time runs from just before zuvo-share starts (through nsenter onto the test host).
#   bench/share_bench.sh [--runs N] [--build DIR [--type CMAKE_BUILD_TYPE]]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=11
build=build-release
type=Release
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --type) type="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--build DIR [--type CMAKE_BUILD_TYPE]]" >&2; exit 2 ;;
  esac
done

if [ "${ZUVO_SHARE_BENCH_INSIDE:-}" != 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
  cmake --build "$build" -j2 --target zuvo zuvo-share
  ZUVO_SHARE_BENCH_INSIDE=1 exec scripts/in-netns.sh bash "$0" --runs "$runs" --build "$build"
fi

root=$(pwd)
zuvo="$root/$build/src/zuvo"
share="$root/$build/src/zuvo-share"
source tests/e2e/hosts.sh
e2e_guard
trap "set +e; e2e_cleanup" EXIT

e2e_bridge zbrh
e2e_host zuvo-h zbrh 10.231.9.10/24
out="$E2E_DIR/out"
home="$E2E_DIR/zuvo-h/home"
mkdir -p "$out" "$home/picked" "$home/.config/Zuvo"
printf '[General]\nonboarding_seen_v1=true\n' > "$home/.config/Zuvo/Zuvo.conf"
head -c 4000000 /dev/urandom > "$home/picked/a.jpg"
head -c 300000 /dev/urandom > "$home/picked/b.pdf"

e2e_bg zuvo-h "$out/xvfb.display" "$out/xvfb.err" Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24
wait_for "$out/xvfb.display" '^[0-9]+$' 15
display=":$(head -n1 "$out/xvfb.display")"
on_display() { e2e_on zuvo-h env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$@"; }
drawn='^\[share_intake\] send screen drawn with 2 file\(s\)$'
now_ns() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
share_two() { on_display bash -c 'cd "$HOME/picked" && exec "$1" a.jpg b.pdf' share "$share"; }
# The running zuvo holds the lock, which names it.
stop_zuvo() {
  local pid
  pid=$(head -n1 "$home/.runtime/zuvo.sock.lock")
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
}

echo "== 1. zuvo already running, $runs shares"
e2e_bg zuvo-h "$out/zuvo.out" "$out/zuvo.err" env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$zuvo"
wait_for "$out/zuvo.err" '^\[startup\] device: ' 15
on_display timeout 20 xdotool search --sync --onlyvisible --name '^Zuvo$' >/dev/null
sleep 1
warm=()
for ((i = 1; i <= runs; i++)); do
  start=$(now_ns)
  share_two 2>> "$out/warm-share.err"
  until [ "$(grep -cE "$drawn" "$out/zuvo.err")" -ge "$i" ]; do sleep 0.002; done
  ms=$(( ($(now_ns) - start) / 1000000 ))
  warm+=("$ms")
  echo "share $i: ${ms} ms"
done
echo "median: $(median "${warm[@]}") ms"
stop_zuvo

echo
echo "== 2. zuvo not running, $runs shares (each starts zuvo)"
cold=()
for ((i = 1; i <= runs; i++)); do
  start=$(now_ns)
  share_two 2> "$out/cold$i.err"
  until grep -qE "$drawn" "$out/cold$i.err"; do sleep 0.002; done
  ms=$(( ($(now_ns) - start) / 1000000 ))
  cold+=("$ms")
  echo "share $i: ${ms} ms"
  stop_zuvo
done
echo "median: $(median "${cold[@]}") ms"
echo
echo "zuvo-share to send screen drawn: running $(median "${warm[@]}") ms, not running $(median "${cold[@]}") ms"
