#!/usr/bin/env bash
# Deliveries that finish by themselves: a connection reset mid-file is tried again by the sender
# and resumed, byte-identical, with nothing run again by hand; a send to a host that comes up
# later waits for it (--wait) and is delivered, also when the waiting sender is killed and
# started again.
#   resume_test.sh ZUVO_CLI
set -uo pipefail
PS4='+ ${SECONDS}s '

cli=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
e2e_start
source "$here/checks.sh"

out="$E2E_DIR/out"
mkdir -p "$out"
pids=()
cleanup() {
  { kill -9 "${pids[@]}"; wait "${pids[@]}"; } 2>/dev/null
  e2e_cleanup
}
trap cleanup EXIT

e2e_bridge zbr6
e2e_host zuvo-s zbr6 10.231.6.10/24 # the sender
e2e_host zuvo-r zbr6 10.231.6.11/24 # the receiver
# About 100 MB/s out of the sender, so that a file can be cut in the middle.
e2e_on zuvo-s tc qdisc add dev eth0 root tbf rate 800mbit burst 256kb latency 100ms
S="$E2E_DIR/zuvo-s/home"
partialsR="$E2E_DIR/zuvo-r/home/.local/share/Zuvo/Zuvo/partials"

partial_over() { local size; size=$(find "$1" -type f -name '*.part' -printf '%s\n' 2>/dev/null | sort -n | tail -n1); [ "${size:-0}" -gt "$2" ]; }
saved_file() { sed -nE "s|^saved (.*/$2)\$|\1|p" "$1" | tail -n1; }

# --- a reset mid-file: the sender tries again by itself and the file arrives whole
e2e_bg zuvo-r "$out/r1.recv" "$out/r1.recv.err" "$cli" receive --accept-all
pids+=($!)
wait_for "$out/r1.recv" '^listening as' 15 || exit 1
mid="$S/mid.bin"
head -c 150M /dev/urandom > "$mid"
e2e_bg zuvo-s "$out/send1" "$out/send1.err" timeout 120 "$cli" send "$mid" --to 10.231.6.11
send_pid=$!
pids+=("$send_pid")
wait_until --every 0.01 60 "a partial file over 40 MB" partial_over "$partialsR" 40000000
e2e_on zuvo-r ss -K -t dst 10.231.6.10 > /dev/null
wait_until 60 "the sender to end" has_ended "$send_pid"
wait "$send_pid"; code=$?
check "the cut batch completes by itself (exit $code)" test "$code" -eq 0
check "the sender said it tries again" grep -q '^Connection lost. Trying again in 1 s...$' "$out/send1.err"
check "and the receiver saw the first connection lost" grep -qE '^done: .*lost' "$out/r1.recv"
wait_for "$out/r1.recv" '^saved .*/mid\.bin$' 15 > /dev/null
check "the file is byte-identical" cmp -s "$mid" "$(saved_file "$out/r1.recv" 'mid\.bin')"

# --- a host that is not there yet: --wait sends once it is up; a waiting sender killed and
# started again does the same
late=10.231.6.12
small="$S/late.bin"
head -c 3M /dev/urandom > "$small"
e2e_bg zuvo-s "$out/send2" "$out/send2.err" "$cli" send "$small" --to $late --wait --wait-limit 20
first=$!
pids+=("$first")
wait_for "$out/send2.err" 'waiting for it to be back' 20 > /dev/null
kill -9 "$first"; wait "$first" 2>/dev/null
e2e_bg zuvo-s "$out/send3" "$out/send3.err" "$cli" send "$small" --to $late --wait --wait-limit 60
again=$!
pids+=("$again")
wait_for "$out/send3.err" 'waiting for it to be back' 20 > /dev/null
# Brought up a few seconds later: the same as 30 s for a sender that looks again every 2 s.
e2e_host zuvo-l zbr6 $late/24
e2e_bg zuvo-l "$out/l.recv" "$out/l.recv.err" "$cli" receive --accept-all
pids+=($!)
wait_for "$out/l.recv" '^listening as' 15 || exit 1
wait_until 60 "the waiting sender to end" has_ended "$again"
wait "$again"; code=$?
check "the waiting send is delivered once the host is up (exit $code)" test "$code" -eq 0
wait_for "$out/l.recv" '^saved .*/late\.bin$' 15 > /dev/null
check "byte-identical" cmp -s "$small" "$(saved_file "$out/l.recv" 'late\.bin')"

# --- --wait gives up at its limit with a sentence
e2e_on zuvo-s timeout 60 "$cli" send "$small" --to 10.231.6.13 --wait --wait-limit 3 > "$out/send4" 2> "$out/send4.err"
code=$?
check "a wait past its limit fails (exit $code)" test "$code" -eq 1
check "in a sentence" grep -q '^failed: .* could not be reached' "$out/send4"

if [ "$failures" -ne 0 ]; then
  for f in "$out"/*; do echo "== $f"; tail -n 15 "$f"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
