#!/usr/bin/env bash
# The browser page's speed, headless Chromium and the session on one test host over loopback,
# inside one network namespace:
#   1. upload: one --bytes file (default 256 MiB) sent through the page (sealed, accepted by
#      web_page_host), beside the same browser PUTting it unsealed to bench/plain_http_server.py,
#      whole, in 1 MiB pieces one after another (the protocol's pace for one file: a file's next
#      chunk only once the last is answered) and in 1 MiB pieces three at once
#   2. download: the same file saved through the page, beside a plain link to the same server;
#      also how long the page took to have every chunk open (the rest is the browser saving the
#      assembled file, which takes about as long as the plain download itself); each clicked a
#      second after its page shows, as a person would
#   3. web_page_host's resident memory sampled through a --long-bytes upload (default 1 GiB, a
#      sparse file), its growth over the idle session
# Median of --runs each, then every figure and ratio; --only runs one of the three.
#   bench/web_bench.sh [--runs N] [--bytes N] [--long-bytes N] [--only upload|download|memory]
#                      [--build DIR [--type CMAKE_BUILD_TYPE]]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
bytes=268435456
long_bytes=1073741824
build=build-release
type=Release
only=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --bytes) bytes="$2"; shift 2 ;;
    --long-bytes) long_bytes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --type) type="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--bytes N] [--long-bytes N] [--only upload|download|memory]" \
         "[--build DIR [--type CMAKE_BUILD_TYPE]]" >&2; exit 2 ;;
  esac
done

if [ "${ZUVO_WEB_BENCH_INSIDE:-}" != 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
  cmake --build "$build" -j8 --target web_page_host
  ZUVO_WEB_BENCH_INSIDE=1 exec scripts/in-netns.sh bash "$0" --runs "$runs" --bytes "$bytes" \
    --long-bytes "$long_bytes" --only "$only" --build "$build"
fi

root=$(pwd)
host_program="$root/$build/tests/web_page_host"
driver="$root/tests/e2e/web_page_driver.py"
chromium=$(command -v chromium)
source tests/e2e/hosts.sh
e2e_guard
trap "set +e; e2e_cleanup" EXIT

E2E_DAEMONS=0
e2e_bridge zbrw
e2e_host zuvo-w zbrw 10.231.14.10/24
out="$E2E_DIR/out"
data="$E2E_DIR/data"
mkdir -p "$out" "$data/received"
chmod 755 "$E2E_DIR" "$data"
head -c "$bytes" /dev/urandom > "$data/bench.bin"
truncate -s "$long_bytes" "$data/long.bin"

part() { [ -z "$only" ] || [ "$only" = "$1" ]; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
mbps() { [ "$1" = - ] && echo - || awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
ratio() { [ "$1" = - ] || [ "$2" = - ] && echo - || awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
seconds_of() { sed -n 's/^seconds //p' "$1" | tail -n1; }
drive() { # drive OUT ARGS...: one timing by the driver, its seconds on stdout
  local log=$1; shift
  e2e_on zuvo-w /usr/bin/python3 "$driver" "$@" > "$log" 2>&1 || { cat "$log" >&2; exit 1; }
  seconds_of "$log"
}

e2e_bg zuvo-w "$out/host.out" "$out/host.err" "$host_program" --receive-root "$data/received" --answers accept \
  127.0.0.1 53318 "Bench Linux" "$data/bench.bin"
host_pid=$!
wait_for "$out/host.out" '^http://' 15 || { cat "$out/host.err" >&2; exit 1; }
url=$(grep -m1 '^http://' "$out/host.out")
e2e_bg zuvo-w "$out/plain.out" "$out/plain.err" /usr/bin/python3 "$root/bench/plain_http_server.py" 127.0.0.1 8090 \
  "$data/bench.bin" "$data/plain.bin"
wait_for "$out/plain.out" '^ready$' 15
base=http://127.0.0.1:8090

mib=$((bytes / 1048576))
su=- pu=- qu=- wu=- sd=- pd=- hd=- idle=0 peak=0 ls=- growth=-
if part upload; then
echo "== 1. upload of $mib MiB, $runs runs each"
sealed_up=() plain_up=() pieces_up=() window_up=()
for ((i = 1; i <= runs; i++)); do
  s=$(drive "$out/up-$i.log" time-upload "$chromium" "$url" "$data/bench.bin" "$out/host.out")
  cmp -s "$data/bench.bin" "$(find "$data/received" -type f | head -n1)" || { echo "sealed upload $i differs" >&2; exit 1; }
  rm -rf "$data/received"/*
  sealed_up+=("$s")
  p=$(drive "$out/plain-up-$i.log" time-plain-upload "$chromium" "$base" "$data/bench.bin" 0)
  cmp -s "$data/bench.bin" "$data/plain.bin" || { echo "plain upload $i differs" >&2; exit 1; }
  plain_up+=("$p")
  q=$(drive "$out/pieces-up-$i.log" time-plain-upload "$chromium" "$base" "$data/bench.bin" 1048576)
  cmp -s "$data/bench.bin" "$data/plain.bin" || { echo "plain upload in pieces $i differs" >&2; exit 1; }
  pieces_up+=("$q")
  w=$(drive "$out/window-up-$i.log" time-plain-upload "$chromium" "$base" "$data/bench.bin" 1048576 3)
  cmp -s "$data/bench.bin" "$data/plain.bin" || { echo "plain upload in pieces, 3 at once, $i differs" >&2; exit 1; }
  window_up+=("$w")
  echo "run $i: page ${s} s, plain ${p} s, plain in 1 MiB pieces ${q} s, 3 at once ${w} s"
done
su=$(median "${sealed_up[@]}") pu=$(median "${plain_up[@]}") qu=$(median "${pieces_up[@]}") wu=$(median "${window_up[@]}")
fi

if part download; then
echo
echo "== 2. download of $mib MiB, $runs runs each"
sealed_down=() plain_down=() handed_down=()
for ((i = 1; i <= runs; i++)); do
  s=$(drive "$out/down-$i.log" time-download "$chromium" "$url" bench.bin "$data/bench.bin")
  sealed_down+=("$s")
  handed_down+=("$(sed -n 's/^handed //p' "$out/down-$i.log" | tail -n1)")
  p=$(drive "$out/plain-down-$i.log" time-plain-download "$chromium" "$base" "$data/bench.bin")
  plain_down+=("$p")
  echo "run $i: page ${s} s (every chunk open after ${handed_down[-1]} s), plain ${p} s"
done
sd=$(median "${sealed_down[@]}") pd=$(median "${plain_down[@]}") hd=$(median "${handed_down[@]}")
fi

if part memory; then
echo
echo "== 3. web_page_host's resident memory through a $((long_bytes / 1048576)) MiB upload"
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status"; }
# The host is the program e2e_bg started (through ip netns exec).
host_pid=$(pgrep -P "$host_pid" -f web_page_host || echo "$host_pid")
idle=$(rss_kb)
peak=$idle
(
  drive "$out/long.log" time-upload "$chromium" "$url" "$data/long.bin" "$out/host.out" > "$out/long.seconds"
) &
long_pid=$!
while kill -0 "$long_pid" 2>/dev/null; do
  now=$(rss_kb)
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.1
done
wait "$long_pid"
ls=$(cat "$out/long.seconds")
rm -rf "$data/received"/*
growth=$(( (peak - idle) / 1024 ))
fi

echo
echo "== summary ($mib MiB, medians of $runs; MiB/s)"
printf '%-40s %8s s %8s MiB/s\n' "upload through the page (sealed)" "$su" "$(mbps "$su")"
printf '%-40s %8s s %8s MiB/s\n' "upload, plain PUT of the whole file" "$pu" "$(mbps "$pu")"
printf '%-40s %8s s %8s MiB/s\n' "upload, plain PUTs of 1 MiB in turn" "$qu" "$(mbps "$qu")"
printf '%-40s %8s s %8s MiB/s\n' "upload, plain PUTs of 1 MiB, 3 at once" "$wu" "$(mbps "$wu")"
printf '%-40s %8s s %8s MiB/s\n' "download through the page (sealed)" "$sd" "$(mbps "$sd")"
printf '%-40s %8s s %8s MiB/s\n' "  of which fetched and opened" "$hd" "$(mbps "$hd")"
printf '%-40s %8s s %8s MiB/s\n' "download, plain link" "$pd" "$(mbps "$pd")"
echo "sealed / plain upload speed:            $(ratio "$pu" "$su")"
echo "sealed / plain 1 MiB pieces upload:     $(ratio "$qu" "$su")"
echo "sealed / plain 1 MiB pieces, 3 at once: $(ratio "$wu" "$su")"
echo "sealed / plain download speed:          $(ratio "$pd" "$sd")"
echo "fetched and opened / plain download:     $(ratio "$pd" "$hd")"
part memory && echo "web_page_host resident memory: idle $((idle / 1024)) MiB, peak $((peak / 1024)) MiB during a" \
  "$((long_bytes / 1048576)) MiB upload (${ls} s): growth ${growth} MiB (at most 32) ($(tr '\0' ' ' < "/proc/$host_pid/cmdline" | cut -c1-60))"
kill -TERM "$host_pid" 2>/dev/null || true
