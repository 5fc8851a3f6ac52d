#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite inside a fresh network
# namespace; then builds the suite once more with AddressSanitizer and UndefinedBehaviorSanitizer
# (in build-asan, without the benchmarks) and runs it again, so that any sanitizer report fails
# the run. Extra arguments go to both ctest runs (for example -R channel);
# ZUVO_SKIP_SANITIZE=1 skips the second run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${ZUVO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ZUVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
status=0
scripts/in-netns.sh ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?
[ "${ZUVO_SKIP_SANITIZE:-}" = 1 ] && exit "$status"

asan=${ZUVO_ASAN_BUILD_DIR:-build-asan}
echo "== the suite again, under AddressSanitizer and UndefinedBehaviorSanitizer ($asan)"
# -O1 and line tables only: about 60% of the compile time of -O2 -g here; reports still name lines.
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DZUVO_SANITIZE=ON -DZUVO_BENCH=OFF >/dev/null
cmake --build "$asan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
scripts/in-netns.sh ctest --test-dir "$asan" --output-on-failure -j"$(nproc)" "$@" || status=$?
exit "$status"
