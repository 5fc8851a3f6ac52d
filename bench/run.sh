#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, all in one network namespace with only
# loopback: the AEAD micro-benchmarks, then the channel and the plain reference loop for each
# cipher, then a summary of the ratios.
#   bench/run.sh [--runs N] [--bytes N]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
bytes=1073741824
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --bytes) bytes="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--bytes N]" >&2; exit 2 ;;
  esac
done

build=build-release
bin="$build/bench"

if [ "${ZUVO_BENCH_INSIDE:-}" != 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUVO_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target aead_bench channel_bench reference_bench
  out=$(mktemp -d /tmp/zuvo-bench.XXXXXX)
  trap 'rm -rf "$out"' EXIT
  ZUVO_BENCH_INSIDE=1 ZUVO_BENCH_OUT="$out" scripts/in-netns.sh bash "$0" --runs "$runs" --bytes "$bytes"
  exit
fi

out="$ZUVO_BENCH_OUT"

echo "== AEAD, one 262,148-byte plaintext per operation"
"$bin/aead_bench" --benchmark_repetitions=5 --benchmark_min_time=0.5 \
  --benchmark_out="$out/aead.json" --benchmark_out_format=json

echo
echo "== Throughput over loopback, $bytes bytes, $runs runs each (channel and reference alternate)"
for cipher in builtin sodium; do
  for ((i = 1; i <= runs; i++)); do
    "$bin/reference_bench" --cipher "$cipher" --bytes "$bytes" | tee -a "$out/throughput.txt"
    "$bin/channel_bench" --cipher "$cipher" --bytes "$bytes" | tee -a "$out/throughput.txt"
  done
done

echo
python3 - "$out/aead.json" "$out/throughput.txt" <<'PY'
import json, re, statistics, sys

aead = json.load(open(sys.argv[1]))
times = {}
for b in aead["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].split("/manual_time")[0]
    times.setdefault(name, []).append(b["real_time"])  # ns per operation
plain = 262148

print("== Summary")
print("AEAD (best of the repetitions):")
for op in ("seal", "open"):
    for c in ("builtin", "sodium", "openssl"):
        t = min(times[f"{op}/{c}"])
        print(f"  {op} {c:8s} {t / 1000:8.1f} us  {plain / t * 1e3:8.1f} MB/s")
for op in ("seal", "open"):
    r = min(times[f"{op}/builtin"]) / min(times[f"{op}/openssl"])
    m = statistics.median(times[f"{op}/builtin"]) / statistics.median(times[f"{op}/openssl"])
    print(f"  builtin {op} time / OpenSSL plain: {r:.3f}x best, {m:.3f}x median  (target <= 1.10) "
          f"{'ok' if r <= 1.10 else 'MISSED'}")

line = re.compile(r"^(\w+) (\w+): (\d+) bytes in ([\d.]+) s = ([\d.]+) MB/s")
cpu = re.compile(r"cpu: sender ([\d.]+) s .*receiver ([\d.]+) s")
rates, cpus, last = {}, {}, None
for text in open(sys.argv[2]):
    m = line.match(text)
    if m:
        last = (m.group(1), m.group(2))
        rates.setdefault(last, []).append(float(m.group(5)))
        continue
    m = cpu.search(text)
    if m and last:
        cpus.setdefault(last, []).append((float(m.group(1)), float(m.group(2))))

print("Throughput (MB/s; CPU seconds per side, median):")
for c in ("builtin", "sodium"):
    for kind in ("reference", "channel"):
        r = rates.get((kind, c), [])
        if not r:
            continue
        s = statistics.median(x[0] for x in cpus[(kind, c)])
        v = statistics.median(x[1] for x in cpus[(kind, c)])
        print(f"  {kind:9s} {c:7s} best {max(r):7.1f}  median {statistics.median(r):7.1f}   "
              f"cpu sender {s:.3f} s, receiver {v:.3f} s")
    ch, ref = rates.get(("channel", c)), rates.get(("reference", c))
    if ch and ref:
        best = max(ch) / max(ref)
        med = statistics.median(ch) / statistics.median(ref)
        print(f"  channel / reference {c}: {best:.3f}x best, {med:.3f}x median  (target >= 0.80) "
              f"{'ok' if best >= 0.80 else 'MISSED'}")
        # On a busy machine wall time drifts; the busier side's CPU time bounds an idle one.
        bound = lambda k: statistics.median(max(x) for x in cpus[(k, c)])
        print(f"  channel / reference {c}, by the busier side's CPU time: {bound('reference') / bound('channel'):.3f}x")
PY
