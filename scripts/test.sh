#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite inside a fresh network
# namespace. Extra arguments go to ctest (for example -R channel).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${ZUVO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ZUVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
exec scripts/in-netns.sh ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
