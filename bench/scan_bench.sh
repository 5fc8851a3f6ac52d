#!/usr/bin/env bash
# Times one subnet scan of a silent /24 and one of a silent /22: in a fresh network namespace, one
# end of a veth pair holds the address and the other end none, so no other host ever answers.
#   bench/scan_bench.sh [BUILD_DIR]   (default build-release; builds scan_bench there)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build-release}"
address=10.231.77.1

if [ "${ZUVO_SCAN_BENCH_INSIDE:-}" != 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUVO_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target scan_bench
  ZUVO_SCAN_BENCH_INSIDE=1 exec scripts/in-netns.sh bash "$0" "$build"
fi

ip link add bench0 type veth peer name bench1
ip addr add "$address/24" dev bench0
ip link set bench1 up
ip link set bench0 up
"$build/bench/scan_bench" "$address" 24
ip addr add 10.231.80.10/22 dev bench0
"$build/bench/scan_bench" 10.231.80.10 22
