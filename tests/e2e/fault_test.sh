#!/usr/bin/env bash
# Faults across test hosts: a receiver killed mid-file and restarted, a receiver whose disk fills
# up, a connection reset mid-file, a sender whose link dies and a receiver that stops reading
# (each left to the other side's idle limit), 32 senders at once into one receiver, and 1,500
# connections that stall before a real send. Every cut transfer is sent again and must resume
# and arrive byte-identical.
#   fault_test.sh ZUVO_CLI
set -uo pipefail
PS4='+ ${SECONDS}s '

cli=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
e2e_guard

source "$here/checks.sh"

pids=()
cleanup() {
  { kill -9 "${pids[@]}"; wait "${pids[@]}"; } 2>/dev/null
  umount -l "$E2E_DIR/zuvo-f/home" 2>/dev/null
  e2e_cleanup
}
trap cleanup EXIT

out="$E2E_DIR/out"
mkdir -p "$out"
receiver=10.231.5.11

e2e_bridge zbr5
e2e_host zuvo-s zbr5 10.231.5.10/24 # the sender
e2e_host zuvo-r zbr5 $receiver/24   # the receiver
# The full-disk receiver: its whole home (Downloads, partial files, identity) on a small tmpfs,
# mounted before the host is made so that the host sees it too.
mkdir -p "$E2E_DIR/zuvo-f/home"
mount -t tmpfs -o size=24m tmpfs "$E2E_DIR/zuvo-f/home"
e2e_host zuvo-f zbr5 10.231.5.12/24
# About 100 MB/s out of the sender, so that a file can be cut in the middle.
e2e_on zuvo-s tc qdisc add dev eth0 root tbf rate 800mbit burst 256kb latency 100ms

S="$E2E_DIR/zuvo-s/home"
R="$E2E_DIR/zuvo-r/home"
F="$E2E_DIR/zuvo-f/home"
partialsR="$R/.local/share/Zuvo/Zuvo/partials"
partialsF="$F/.local/share/Zuvo/Zuvo/partials"

# start_receiver HOST NAME ARGS...: zuvo-cli receive in the background, with a desktop's usual
# limit of 1024 open files; its pid lands in recv_pid.
start_receiver() {
  local host=$1 name=$2; shift 2
  e2e_bg "$host" "$out/$name" "$out/$name.err" bash -c 'ulimit -n 1024; exec "$0" receive "$@"' "$cli" "$@"
  recv_pid=$!
  pids+=("$recv_pid")
  wait_for "$out/$name" '^listening as' 15 || exit 1
}
# send_from HOST NAME ARGS...: zuvo-cli send in the foreground (at most 120 s); sets code.
send_from() {
  local host=$1 name=$2; shift 2
  e2e_on "$host" timeout 120 "$cli" send "$@" > "$out/$name" 2> "$out/$name.err"
  code=$?
}
# send_bg HOST NAME ARGS...: the same in the background; its pid lands in send_pid.
send_bg() {
  local host=$1 name=$2; shift 2
  e2e_bg "$host" "$out/$name" "$out/$name.err" "$cli" send "$@"
  send_pid=$!
  pids+=("$send_pid")
}
# ends_within PID SECONDS: until the process has ended; then its exit code is in code (124 if
# it still runs).
ends_within() {
  if ! wait_until "$2" "process $1 to end" has_ended "$1"; then code=124; return 1; fi
  wait "$1"; code=$?
}
# until_count FILE PATTERN N SECONDS: until N lines of FILE match the extended regex.
count_reaches() { [ "$(grep -cE "$2" "$1")" -ge "$3" ]; }
until_count() {
  wait_until "$4" "$3 lines matching /$2/ in $1" count_reaches "$1" "$2" "$3" && return 0
  echo "only $(grep -cE "$2" "$1") of $3 lines match /$2/ in $1" >&2
  return 1
}
partial_size() { find "$1" -type f -name '*.part' -printf '%s\n' 2>/dev/null | sort -n | tail -n1; }
partial_count() { find "$1" -type f -name '*.part' 2>/dev/null | wc -l; }
partial_over() { local size; size=$(partial_size "$1"); [ "${size:-0}" -gt "$2" ]; }
# until_partial_over DIR BYTES: until a partial file in DIR holds more than BYTES (60 s at most).
until_partial_over() { wait_until --every 0.01 60 "a partial file in $1 over $2 bytes" partial_over "$1" "$2"; }
tx_bytes() { # bytes HOST has sent on its link
  ip -n "$1" -s -j link show dev eth0 | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["stats64"]["tx"]["bytes"])'
}
# saved_same SOURCE OUT: the file the receiver whose output is OUT last saved under SOURCE's
# name is byte-identical to SOURCE (its folder follows the type found in the content, which
# random bytes sometimes resemble).
saved_same() {
  local name
  name=$(basename "$1")
  wait_for "$2" "^saved .*/${name//./\\.}\$" 10 > /dev/null || return 1
  cmp -s "$1" "$(sed -nE "s|^saved (.*/${name//./\\.})\$|\1|p" "$2" | tail -n1)"
}
# Connections of the stalling host that the receiver's side still has, accepted or queued.
held_from_staller() {
  e2e_on zuvo-r ss -Htn state established state syn-recv '( sport = :53317 and dst 10.231.5.13 )' | wc -l
}
# until_released SECONDS: until the receiver holds no connection of the stalling host, at most
# SECONDS after the stalling client started.
none_held() { [ "$(held_from_staller)" -eq 0 ]; }
until_released() {
  wait_until --every 0.5 $(($1 - (SECONDS - stall_start))) "the receiver to let go of the stalling host" none_held \
    && return 0
  echo "the receiver still holds $(held_from_staller) connection(s) of the stalling host" >&2
  return 1
}
# failed_count OUT: transfers that the receiver whose output is OUT ended with an error.
failed_count() { grep -E '^done: ' "$1" | grep -vc '^done: completed$'; }
# until_count_of FUNCTION FILE N SECONDS: until FUNCTION FILE gives N or more.
gives_at_least() { [ "$("$1" "$2")" -ge "$3" ]; }
until_count_of() { wait_until --every 0.5 "$4" "$1 $2 to reach $3" gives_at_least "$1" "$2" "$3"; }
first_progress() { grep -m1 -E "^$1  " "$2"; }
mib() { echo "$(($1 / 1048576)) MiB"; }

# --- two stalls mid-file, left to the time limits (60 s) while the other cases run, each with a
# receiver of its own: a sender whose link dies (neither FIN nor RST reaches the receiver), and
# a receiver that stops reading
E2E_DAEMONS=0 e2e_host zuvo-v zbr5 10.231.5.14/24
e2e_on zuvo-v tc qdisc add dev eth0 root tbf rate 800mbit burst 256kb latency 100ms
e2e_host zuvo-w zbr5 10.231.5.15/24 # receives from zuvo-v
e2e_host zuvo-u zbr5 10.231.5.16/24 # stops reading
partialsW="$E2E_DIR/zuvo-w/home/.local/share/Zuvo/Zuvo/partials"
partialsU="$E2E_DIR/zuvo-u/home/.local/share/Zuvo/Zuvo/partials"
start_receiver zuvo-w w1.recv --accept-all
wpid=$recv_pid
gone="$E2E_DIR/zuvo-v/home/gone.bin"
head -c 100M /dev/urandom > "$gone"
goneSize=$(stat -c %s "$gone")
failedBefore=$(failed_count "$out/w1.recv")
send_bg zuvo-v send9 "$gone" --to 10.231.5.15 --no-retry
until_partial_over "$partialsW" 20000000
ip -n zuvo-v link set eth0 down
gone_at=$SECONDS
kill -9 "$send_pid"; wait "$send_pid" 2>/dev/null # its FIN stays behind the dead link

# Far more than the socket buffers hold (up to 32 MB here), so that the sender blocks.
big="$S/big.bin"
head -c 300M /dev/urandom > "$big"
bigSize=$(stat -c %s "$big")
stuck="$big"
stuckSize=$bigSize
start_receiver zuvo-u u1.recv --accept-all --once
upid=$recv_pid
send_bg zuvo-s send10 "$stuck" --to 10.231.5.16 --no-retry
stuck_pid=$send_pid
until_partial_over "$partialsU" 20000000
kill -STOP "$upid"
stuck_at=$SECONDS
echo "     receiver stopped with $(partial_size "$partialsU") bytes of $stuckSize in its partial file"

start_receiver zuvo-r r1.recv --accept-all

# --- the receiver killed with SIGKILL mid-file, then restarted: the sender resumes
send_bg zuvo-s send1 "$big" --to $receiver --no-retry
until_partial_over "$partialsR" 80000000
kill -9 "$recv_pid"
wait "$recv_pid" 2>/dev/null
held=$(partial_size "$partialsR")
echo "     partial file at the kill: ${held:-none} of $bigSize bytes"
check "the receiver killed mid-file leaves a partial file" test "${held:-0}" -gt 0 -a "${held:-0}" -lt "$bigSize"
ends_within "$send_pid" 20
check "the sender fails when the receiver dies (exit $code)" test "$code" -ne 0 -a "$code" -ne 124
echo "     sender: $(tail -n1 "$out/send1")"
start_receiver zuvo-r r2.recv --accept-all
rpid=$recv_pid # the receiver on zuvo-r from here on
tx0=$(tx_bytes zuvo-s)
send_from zuvo-s send2 "$big" --to $receiver
sent=$(($(tx_bytes zuvo-s) - tx0))
check "the re-sent batch completes after the receiver's restart" test "$code" -eq 0
echo "     first progress line of the retry: $(first_progress big.bin "$out/send2.err")"
echo "     the retry sent $sent bytes on the link for a $bigSize-byte file: $(mib $((bigSize - sent))) saved"
check "the retry resumes: fewer bytes on the link than the file" test "$sent" -lt "$bigSize"
check "the resumed file is byte-identical" saved_same "$big" "$out/r2.recv"
check "no partial file is left behind" test "$(partial_count "$partialsR")" -eq 0

# --- a connection reset mid-file, then a resume
mid="$S/mid.bin"
head -c 200M /dev/urandom > "$mid"
midSize=$(stat -c %s "$mid")
send_bg zuvo-s send3 "$mid" --to $receiver --no-retry
until_partial_over "$partialsR" 50000000
e2e_on zuvo-r ss -K -t dst 10.231.5.10 > /dev/null
held=$(partial_size "$partialsR")
if ! ends_within "$send_pid" 15; then
  echo "     ss -K reset nothing here: killing the sender instead"
  kill -9 "$send_pid"; wait "$send_pid"; code=137
fi
check "the reset ends the sender with an error (exit $code)" test "$code" -ne 0 -a "$code" -ne 124
echo "     sender: $(tail -n1 "$out/send3")"
check "and the receiver's transfer with an error" wait_for "$out/r2.recv" '^done: [^c]' 15
echo "     receiver: $(grep '^done: ' "$out/r2.recv" | tail -n1)"
tx0=$(tx_bytes zuvo-s)
send_from zuvo-s send4 "$mid" --to $receiver
sent=$(($(tx_bytes zuvo-s) - tx0))
check "the re-sent batch completes after the reset" test "$code" -eq 0
echo "     partial at the reset: ${held:-none} bytes; the retry sent $sent bytes on the link for $midSize"
check "the retry resumes: fewer bytes on the link than the file" test "$sent" -lt "$midSize"
check "the resumed file is byte-identical" saved_same "$mid" "$out/r2.recv"

# --- a full disk: both sides fail clearly, nothing corrupt is published, a resume once space is freed
fill="$S/fill.bin"
head -c 40M /dev/urandom > "$fill"
fillSize=$(stat -c %s "$fill")
start_receiver zuvo-f f1.recv --accept-all --once
fpid=$recv_pid
send_from zuvo-s send5 "$fill" --to 10.231.5.12
echo "     sender: $(tail -n1 "$out/send5")"
check "the sender fails when the receiver's disk is full (exit $code)" test "$code" -ne 0 -a "$code" -ne 124
check "and says that the receiver could not write" grep -qiE 'space|disk|write|storage' "$out/send5" "$out/send5.err"
ends_within "$fpid" 15
echo "     receiver: $(grep '^done: ' "$out/f1.recv" | tail -n1)"
check "the receiver fails (exit $code)" test "$code" -eq 1
check "and says the disk is full" grep -qiE '^done: .*no space left' "$out/f1.recv"
check "nothing is published under Downloads/Zuvo" \
  test -z "$(find "$F/Downloads/Zuvo" -type f -name 'fill*' 2>/dev/null)"
held=$(partial_size "$partialsF")
echo "     partial file on the full disk: ${held:-none} bytes"
mount -o remount,size=96m "$F"
start_receiver zuvo-f f2.recv --accept-all --once
fpid=$recv_pid
tx0=$(tx_bytes zuvo-s)
send_from zuvo-s send6 "$fill" --to 10.231.5.12
sent=$(($(tx_bytes zuvo-s) - tx0))
check "once space is freed the re-sent batch completes" test "$code" -eq 0
echo "     the retry sent $sent bytes on the link for $fillSize"
check "the retry resumes: fewer bytes on the link than the file" test "$sent" -lt "$fillSize"
check "the file is byte-identical" saved_same "$fill" "$out/f2.recv"
ends_within "$fpid" 15
check "the receiver ends with exit 0" test "$code" -eq 0

# --- 32 senders at once into one receiver, 20 files each, all under the same 20 names
senders=32
for i in $(seq -w 1 $senders); do
  E2E_DAEMONS=0 e2e_host "zuvo-n$i" zbr5 "10.231.5.$((100 + 10#$i))/24"
  mkdir -p "$E2E_DIR/zuvo-n$i/home/batch"
  for f in $(seq -w 1 20); do
    head -c $((RANDOM % 65536 + 1)) /dev/urandom > "$E2E_DIR/zuvo-n$i/home/batch/file$f.bin"
  done
done
doneBefore=$(grep -c '^done: completed' "$out/r2.recv")
start=$(date +%s%N)
batch=()
for i in $(seq -w 1 $senders); do
  e2e_bg "zuvo-n$i" "$out/n$i" "$out/n$i.err" timeout 120 "$cli" send "$E2E_DIR/zuvo-n$i/home/batch/"*.bin --to $receiver
  batch+=($!)
done
bad=0
for p in "${batch[@]}"; do wait "$p" || bad=$((bad + 1)); done
elapsed=$((($(date +%s%N) - start) / 100000000))
echo "     32 x 20 files took $((elapsed / 10)).$((elapsed % 10)) s"
check "all 32 senders complete" test "$bad" -eq 0
(cd "$E2E_DIR" && sha256sum zuvo-n*/home/batch/*.bin) | cut -d' ' -f1 | sort > "$out/sums.sent"
find "$R/Downloads/Zuvo" -type f -name 'file*' -exec sha256sum {} + | cut -d' ' -f1 | sort > "$out/sums.saved"
check "640 files are saved" test "$(wc -l < "$out/sums.saved")" -eq 640
check "all byte-identical (checksum lists agree)" cmp -s "$out/sums.sent" "$out/sums.saved"
check "the receiver reports 32 completed batches" until_count "$out/r2.recv" '^done: completed' $((doneBefore + senders)) 15
check "no partial file is left behind" test "$(partial_count "$partialsR")" -eq 0

# --- 1,500 connections that stall, then a real send; the receiver's memory stays bounded
E2E_DAEMONS=0 e2e_host zuvo-x zbr5 10.231.5.13/24
small="$S/small.bin"
head -c 5M /dev/urandom > "$small"
echo 5 > "/proc/$rpid/clear_refs" # its peak resident size starts again from now
echo "     receiver before: $(grep -E '^VmRSS' "/proc/$rpid/status")"
e2e_bg zuvo-x "$out/stall" "$out/stall.err" python3 "$here/stall_clients.py" $receiver 53317 1500
stall_pid=$!
stall_start=$SECONDS
pids+=("$stall_pid")
wait_for "$out/stall" '^opened' 30 > /dev/null
echo "     stalling client: $(grep -m1 '^opened' "$out/stall")"
wait_for "$out/stall" '^t=3 ' 10 > /dev/null
echo "     3 s later: $(grep -m1 '^t=3 ' "$out/stall")"
# The real send may have to wait for stalled connections to time out: it is tried again for
# 45 s (stalled handshakes are dropped after 10 s).
start=$SECONDS
attempts=0
real_send() {
  attempts=$((attempts + 1))
  send_from zuvo-s send7."$attempts" "$small" --to $receiver
  [ "$code" -eq 0 ]
}
wait_until --every 1 45 "a real send to complete" real_send
echo "     real send: exit $code after $((SECONDS - start)) s and $attempts attempt(s); last: $(tail -n1 "$out/send7.$attempts")"
echo "     stalling client then: $(tail -n1 "$out/stall"); the receiver holds $(held_from_staller) of its connections and $(ls "/proc/$rpid/fd" | wc -l) open files"
check "a real send completes among 1,500 stalled connections" test "$code" -eq 0
check "byte-identical" saved_same "$small" "$out/r2.recv"
check "the receiver lets go of every stalled connection within 30 s" until_released 30
echo "     the receiver held none after $((SECONDS - stall_start)) s; the stalling client: $(tail -n1 "$out/stall")"
echo "     (connections that the full accept queue dropped before the receiver saw them look open to a silent client)"
hwm=$(sed -nE 's/^VmHWM:[[:space:]]+([0-9]+) kB/\1/p' "/proc/$rpid/status")
echo "     receiver: peak resident ${hwm:-?} kB, now $(grep -E '^VmRSS' "/proc/$rpid/status" | tr -s ' \t' ' ')"
# AddressSanitizer's shadow memory and quarantine take hundreds of MB of their own.
limit_kb=204800
ldd "$cli" 2>/dev/null | grep -q libasan && limit_kb=1048576
check "the receiver's peak memory stays under $((limit_kb / 1024)) MB" test "${hwm:-999999}" -lt "$limit_kb"
kill "$stall_pid" 2>/dev/null; wait "$stall_pid" 2>/dev/null
check "the receiver is still running" kill -0 "$rpid"
send_from zuvo-s send8 "$small" --to $receiver
check "and still takes a send afterwards" test "$code" -eq 0

# --- the two stalls: each side lets go on its idle limit, and a resume completes the file
ends_within "$stuck_pid" $((stuck_at + 100 - SECONDS))
echo "     sender, checked $((SECONDS - stuck_at)) s after the receiver stopped: $(tail -n1 "$out/send10")"
check "a receiver that stops reading ends the sender with an error (exit $code)" test "$code" -ne 0 -a "$code" -ne 124
[ "$code" -eq 124 ] && { kill -9 "$stuck_pid"; wait "$stuck_pid"; } 2>/dev/null
kill -CONT "$upid"
ends_within "$upid" 15
check "the resumed receiver then ends its transfer with an error (exit $code)" test "$code" -eq 1
start_receiver zuvo-u u2.recv --accept-all --once
upid=$recv_pid
tx0=$(tx_bytes zuvo-s)
send_from zuvo-s send11 "$stuck" --to 10.231.5.16
sent=$(($(tx_bytes zuvo-s) - tx0))
check "the re-sent batch completes" test "$code" -eq 0
echo "     the retry sent $sent bytes on the link for $stuckSize"
check "the retry resumes: fewer bytes on the link than the file" test "$sent" -lt "$stuckSize"
check "the file is byte-identical" saved_same "$stuck" "$out/u2.recv"
ends_within "$upid" 15

check "the receiver lets go of the vanished sender's transfer on its idle limit" \
  until_count_of failed_count "$out/w1.recv" $((failedBefore + 1)) $((gone_at + 100 - SECONDS))
echo "     receiver, checked $((SECONDS - gone_at)) s after the link died: $(grep '^done: ' "$out/w1.recv" | grep -v '^done: completed$' | tail -n1)"
ip -n zuvo-v link set eth0 up
tx0=$(tx_bytes zuvo-v)
send_from zuvo-v send12 "$gone" --to 10.231.5.15
sent=$(($(tx_bytes zuvo-v) - tx0))
check "the vanished sender's re-sent batch completes" test "$code" -eq 0
echo "     the retry sent $sent bytes on the link for $goneSize"
check "the retry resumes: fewer bytes on the link than the file" test "$sent" -lt "$goneSize"
check "the file is byte-identical" saved_same "$gone" "$out/w1.recv"

kill -TERM "$rpid" 2>/dev/null
ends_within "$rpid" 15
if [ "$failures" -ne 0 ]; then
  echo "--- outputs"; for f in "$out"/*; do case $f in */sums.*) continue;; esac; echo "== $f"; tail -n 20 "$f"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
