#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and UBSan on) in build-fuzz,
# then fuzzes one inside a fresh network namespace, starting from its seeds in
# tests/fuzz/corpus/<name>. New inputs go to build-fuzz/corpus/<name>, findings to
# build-fuzz/findings/.
#   scripts/fuzz.sh NAME [SECONDS] [LIBFUZZER OPTION...]
#   NAME: transfer_messages | browse_messages | byte_reader | frames
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { sed -n '2,7p' "$0" >&2; exit 2; }
name=$1; seconds=${2:-600}; shift $(( $# >= 2 ? 2 : 1 ))
[ -d "tests/fuzz/corpus/$name" ] || { echo "no fuzz target \"$name\"" >&2; exit 2; }
bash scripts/setup.sh
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUVO_FUZZ=ON \
  -DZUVO_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "fuzz_$name"
mkdir -p "$build/corpus/$name" "$build/findings"
dict=()
[ "$name" = byte_reader ] || dict=(-dict=tests/fuzz/messages.dict)
exec scripts/in-netns.sh "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
  "${dict[@]}" -artifact_prefix="$build/findings/$name-" "$@" "$build/corpus/$name" "tests/fuzz/corpus/$name"
