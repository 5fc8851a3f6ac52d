#!/usr/bin/env bash
# End-to-end benchmarks of zuvo-cli, all in one network namespace with only loopback (and, for
# discovery, test hosts on a bridge inside it):
#   1. one 1 GiB file, send -> receive over loopback, beside channel_bench, per cipher
#   2. a batch of 10,000 files of 4 KiB, beside tar piped over ssh to a private sshd on 127.0.0.1
#   3. the 1 GiB file beside scp to a private sshd on 127.0.0.1
#   4. discovery latency between two hosts, each with its own avahi-daemon
#   5. the silent /24 scan (bench/scan_bench.sh)
#   6. N senders at once into one receiver (--senders, default 32), beside one sender alone
#      sending the same files in one batch, at each size per sender (--per-sender, default
#      --bytes / N and 128 MiB); then N senders of one byte each
#   7. resident memory of both sides sampled through one long transfer (--long-bytes, default
#      10 GiB, read from a sparse file; saved under --long-dir, by default build-bench-disk on the
#      real disk, removed afterwards)
#   8. the batch of small files, and the 1 GiB file, under a link's conditions, each beside tar
#      piped over ssh in the same ones: received on the real disk (--long-dir), and through
#      bench/delay_proxy adding --delay-ms (default 2) each way, on tmpfs (--proxy py: through
#      bench/delay_proxy.py instead, an asyncio proxy that spends interpreter time per read)
# then a summary of every figure, ratio and target.
#   bench/e2e.sh [--runs N] [--files N] [--bytes N] [--senders N] [--long-bytes N] [--long-dir DIR]
#                [--per-sender "BYTES..."] [--delay-ms MS] [--proxy cpp|py] [--only "1 2 3 4 5 6 7 8"]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
files=10000
bytes=1073741824
only="1 2 3 4 5 6 7 8"
delay_ms=2
proxy_kind=cpp
senders=32
long_bytes=10737418240
long_dir="$PWD/build-bench-disk"
per_sender=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --bytes) bytes="$2"; shift 2 ;;
    --senders) senders="$2"; shift 2 ;;
    --long-bytes) long_bytes="$2"; shift 2 ;;
    --long-dir) long_dir="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --per-sender) per_sender="$2"; shift 2 ;;
    --delay-ms) delay_ms="$2"; shift 2 ;;
    --proxy) proxy_kind="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--files N] [--bytes N] [--senders N] [--long-bytes N] [--long-dir DIR] [--per-sender \"BYTES...\"] [--delay-ms MS] [--proxy cpp|py] [--only \"1 2 3 4 5 6 7 8\"]" >&2; exit 2 ;;
  esac
done

build=build-release

if [ "${ZUVO_E2E_BENCH_INSIDE:-}" != 1 ]; then
  # The scp comparison needs sshd and scp; installed here only, never by the test setup.
  if [ ! -x /usr/sbin/sshd ] || ! command -v scp >/dev/null; then
    sudo=()
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq openssh-server openssh-client >/dev/null
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUVO_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target zuvo-cli channel_bench scan_bench delay_proxy
  ZUVO_E2E_BENCH_INSIDE=1 exec scripts/in-netns.sh bash "$0" --runs "$runs" --files "$files" --bytes "$bytes" \
    --senders "$senders" --long-bytes "$long_bytes" --long-dir "$long_dir" --per-sender "$per_sender" \
    --delay-ms "$delay_ms" --proxy "$proxy_kind" --only "$only"
fi

# ------------------------------------------------------------------------- inside the namespace
root=$(pwd)
cli="$root/$build/src/zuvo-cli"
channel_bench="$root/$build/bench/channel_bench"
[ -x "$cli" ] || cli=$(find "$root/$build" -name zuvo-cli -type f -perm -u+x | head -n1)

# Everything on one tmpfs private to this namespace: source files, Downloads and partials.
work=$(mktemp -d /tmp/zuvo-e2e-bench.XXXXXX)
mount -t tmpfs -o size=6G tmpfs "$work"
results="$work/results.txt"
: > "$results"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ "$(type -t e2e_cleanup)" = function ] && e2e_cleanup >/dev/null 2>&1
  cd /
  umount "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

note() { echo "$*" | tee -a "$results"; } # "key value..." lines, read by the summary
now_ns() { date +%s%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

note "load_start $(load)"
echo "machine: $(nproc) cores; busiest other processes:"
ps -eo pcpu,comm --sort=-pcpu | sed -n 2,6p

# Per-user folders for a process, all on the tmpfs.
users_root="$work/users" # section 8 puts the receiver's folders on the real disk
user_env() { # user_env NAME: prints env assignments
  local home="$users_root/$1"
  mkdir -p "$home/Downloads" "$home/.runtime"
  chmod 700 "$home/.runtime"
  echo HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_DOWNLOAD_DIR="$home/Downloads" XDG_RUNTIME_DIR="$home/.runtime"
}

# Runs a command where libsodium cannot be loaded, so the built-in cipher is used.
sodium_lib=$(readlink -f "$(ldconfig -p | sed -nE 's/.*libsodium\.so\.23 .*=> (.*)$/\1/p' | head -n1)")
without_sodium=(unshare --mount --propagation private -- bash -c 'mount --bind /dev/null "$1"; shift; exec "$@"'
  hide "$sodium_lib")

# start_proxy LISTEN_PORT TARGET_PORT DELAY_MS: bench/delay_proxy on 127.0.0.1, once it
# listens; prints its pid.
start_proxy() {
  local out
  out=$(mktemp "$work/proxy.XXXXXX")
  if [ "$proxy_kind" = py ]; then
    python3 "$root/bench/delay_proxy.py" "$1" 127.0.0.1 "$2" "$3" > "$out" 2>&1 &
  else
    "$root/$build/bench/delay_proxy" "$1" 127.0.0.1 "$2" "$3" > "$out" 2>&1 &
  fi
  local pid=$!
  for _ in $(seq 100); do grep -q ready "$out" 2>/dev/null && break; sleep 0.05; done
  echo "$pid"
}

port=47001
# cli_batch CIPHER LABEL FILE...: one send -> receive --once over loopback; records wall time
# from send start to send exit and each side's CPU seconds.
cli_batch() {
  local cipher=$1 label=$2; shift 2
  local wrap=()
  [ "$cipher" = builtin ] && wrap=("${without_sodium[@]}")
  port=$((port + 1))
  # Ports here lie in the system's ephemeral range: skip one an earlier connection still holds.
  while [ -n "$(ss -Htan "sport = :$port" 2>/dev/null)" ]; do port=$((port + 1)); done
  local r="$work/run"
  rm -rf "$r" "$users_root/recv/Downloads/Zuvo" "$users_root/recv/.local/share/Zuvo/Zuvo/partials"
  mkdir -p "$r"
  # Every run starts from a settled disk: the removal of an earlier run's files is not charged
  # to whichever run syncs first.
  sync
  # shellcheck disable=SC2046
  env $(user_env recv) "${wrap[@]}" /usr/bin/time -f '%e %U %S %M' -o "$r/recv.time" \
    "$cli" receive --accept-all --once --no-announce --port "$port" > "$r/recv.out" 2> "$r/recv.err" &
  local recv=$!
  pids+=("$recv")
  for _ in $(seq 200); do grep -q '^listening as' "$r/recv.out" 2>/dev/null && break; sleep 0.05; done
  grep -q '^listening as' "$r/recv.out" || { cat "$r/recv.err" >&2; return 1; }
  # Through the delaying proxy when a delay is set (section 8).
  local to=$port proxy=
  if [ -n "${link_delay:-}" ]; then
    to=$((port + 7000))
    proxy=$(start_proxy "$to" "$port" "$link_delay")
  fi
  local t0 t1 rc=0
  t0=$(now_ns)
  # shellcheck disable=SC2046
  env $(user_env send) "${wrap[@]}" /usr/bin/time -f '%e %U %S %M' -o "$r/send.time" \
    "$cli" send "$@" --to "127.0.0.1:$to" > "$r/send.out" 2> "$r/send.err" || rc=$?
  t1=$(now_ns)
  [ -n "$proxy" ] && kill "$proxy" 2>/dev/null
  wait "$recv" || rc=$?
  if [ $rc != 0 ] || ! grep -q '^completed' "$r/send.out"; then
    echo "transfer failed ($rc):" >&2
    cat "$r/send.out" "$r/send.err" "$r/recv.out" "$r/recv.err" >&2
    return 1
  fi
  # The cipher each side says it used (the built-in run must not have found libsodium).
  if [ "$cipher" = builtin ]; then
    grep -q 'libsodium failed to initialise' "$r/send.err" || { echo "sender still loaded libsodium" >&2; return 1; }
    grep -q 'libsodium failed to initialise' "$r/recv.err" || { echo "receiver still loaded libsodium" >&2; return 1; }
  elif grep -q 'libsodium failed' "$r/send.err" "$r/recv.err"; then
    echo "libsodium did not load" >&2; return 1
  fi
  read -r _ su ss smax < "$r/send.time"
  read -r _ ru rs rmax < "$r/recv.time"
  local secs
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  note "$label $cipher wall $secs send_cpu $su $ss recv_cpu $ru $rs send_rss_kb $smax recv_rss_kb $rmax"
}

# A private sshd on 127.0.0.1 (chacha20-poly1305 only), started once for sections 2 and 3.
ssh_started=
start_sshd() {
  [ -n "$ssh_started" ] && return 0
  ssh_started=1
  ssh_dir="$work/ssh"
  mkdir -p "$ssh_dir" "$work/scp-target" /run/sshd
  chmod 700 "$ssh_dir"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/user_key"
  cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
  ssh_port=47222
  cat > "$ssh_dir/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
AuthorizedKeysFile $ssh_dir/authorized_keys
PidFile $ssh_dir/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Ciphers chacha20-poly1305@openssh.com
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -D -f "$ssh_dir/sshd_config" -E "$ssh_dir/sshd.log" &
  pids+=($!)
  scp_opts=(-F /dev/null -c chacha20-poly1305@openssh.com -i "$ssh_dir/user_key" -P "$ssh_port"
    -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
  for _ in $(seq 50); do
    scp "${scp_opts[@]}" /dev/null "root@127.0.0.1:$work/scp-target/probe" 2>/dev/null && break
    sleep 0.1
  done
}

received_dir="$work/users/recv/Downloads/Zuvo"
small="$work/small"
make_small() { # the batch of small files, made once
  [ -d "$small" ] && return 0
  mkdir -p "$small"
  python3 - "$small" "$files" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, f"note-{i:05d}.txt"), "wb") as f:
        f.write(os.urandom(4096))
PY
}
wants() { [[ " $only " == *" $1 "* ]]; }
big="$work/big.bin"
if wants 1 || wants 3 || wants 8; then head -c "$bytes" /dev/urandom > "$big"; fi

# =============================================================== 1. one large file, per cipher
if wants 1; then
echo
echo "== 1. one $bytes-byte file, zuvo-cli send -> receive over loopback, beside channel_bench"
# One untimed transfer first: the first gigabyte written to a fresh tmpfs costs the kernel
# far more than later ones, which would charge the first timed run alone.
cli_batch sodium warmup "$big"
tiny="$work/tiny.bin"
head -c 1 /dev/urandom > "$tiny"
for cipher in builtin sodium; do
  for ((i = 1; i <= runs; i++)); do
    "$channel_bench" --cipher "$cipher" --bytes "$bytes" | tee "$work/ch.txt"
    read -r mbs < <(sed -nE 's/^channel [a-z]+: [0-9]+ bytes in [0-9.]+ s = ([0-9.]+) MB\/s.*/\1/p' "$work/ch.txt")
    note "channel $cipher mbs $mbs"
    read -r chs chr < <(sed -nE 's/^ *cpu: sender ([0-9.]+) s .*receiver ([0-9.]+) s .*/\1 \2/p' "$work/ch.txt")
    note "channel_cpu $cipher send $chs recv $chr"
    cli_batch "$cipher" big "$big"
    saved=$(find "$received_dir" -type f -name 'big*' | head -n1)
    cmp -s "$big" "$saved" || { echo "received file differs" >&2; exit 1; }
    # What every transfer costs whatever its size (start-up, handshake, offers, done, exit),
    # which channel_bench leaves out of its figure.
    cli_batch "$cipher" tiny "$tiny"
  done
done
# What reading the file and writing it cost the system alone, in the same chunks: work a file
# transfer does on top of the channel's, on the same cores here.
for ((i = 1; i <= runs; i++)); do
  /usr/bin/time -f '%U %S' -o "$work/read.time" dd if="$big" of=/dev/null bs=256K status=none
  rm -f "$work/copy.bin"
  /usr/bin/time -f '%U %S' -o "$work/copy.time" dd if="$big" of="$work/copy.bin" bs=256K status=none
  rm -f "$work/copy.bin"
  note "file_io read_cpu $(awk '{ print $1 + $2 }' "$work/read.time") copy_cpu $(awk '{ print $1 + $2 }' "$work/copy.time")"
done
fi

# ===================================================================== 2. many small files
if wants 2; then
echo
echo "== 2. a batch of $files files of 4 KiB"
make_small
mapfile -t small_files < <(find "$small" -type f | sort)
arglen=$(printf '%s\0' "${small_files[@]}" | wc -c)
echo "argument list: ${#small_files[@]} paths, $arglen bytes (limit $(getconf ARG_MAX))"
# Beside it, in the same rounds: tar piped over ssh (chacha20-poly1305) to the private sshd,
# extracting into a folder on the same tmpfs.
start_sshd
ssh_cmd=(ssh -F /dev/null -c chacha20-poly1305@openssh.com -i "$ssh_dir/user_key" -p "$ssh_port"
  -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR root@127.0.0.1)
for ((i = 1; i <= runs; i++)); do
  cli_batch sodium small "${small_files[@]}"
  count=$(find "$received_dir" -type f | wc -l)
  [ "$count" = "$files" ] || { echo "received $count of $files files" >&2; exit 1; }
  rm -rf "$work/tar-target"; mkdir -p "$work/tar-target"
  t0=$(now_ns)
  tar -C "$small" -cf - . | "${ssh_cmd[@]}" "tar -C '$work/tar-target' -xf -"
  t1=$(now_ns)
  count=$(find "$work/tar-target" -type f | wc -l)
  [ "$count" = "$files" ] || { echo "tar over ssh extracted $count of $files files" >&2; exit 1; }
  note "tar_ssh wall $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
done
rm -rf "$work/tar-target"
fi

# ========================================================================= 3. scp beside it
if wants 3; then
echo
echo "== 3. the same file by scp -c chacha20-poly1305@openssh.com to a private sshd on 127.0.0.1"
start_sshd
for ((i = 1; i <= runs; i++)); do
  for mode in sftp legacy; do
    extra=()
    [ "$mode" = legacy ] && extra=(-O)
    rm -f "$work/scp-target/big.bin"
    t0=$(now_ns)
    /usr/bin/time -f '%e %U %S' -o "$work/scp.time" scp "${scp_opts[@]}" "${extra[@]}" "$big" "root@127.0.0.1:$work/scp-target/"
    t1=$(now_ns)
    cmp -s "$big" "$work/scp-target/big.bin" || { echo "scp copy differs" >&2; exit 1; }
    read -r _ su ss < "$work/scp.time"
    note "scp $mode wall $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') client_cpu $su $ss"
  done
  cli_batch sodium big_vs_scp "$big"
done
rm -f "$work/scp-target/big.bin"
fi

# ===================================================================== 4. discovery latency
if wants 4; then
echo
echo "== 4. discovery: A runs devices, B starts receive (announcing); time to A's found line"
# shellcheck source=../tests/e2e/hosts.sh
E2E_DIR="$work/hosts"
source "$root/tests/e2e/hosts.sh"
e2e_guard
e2e_bridge zbrbench
e2e_host zuvo-a zbrbench 10.231.5.10/24
e2e_host zuvo-b zbrbench 10.231.5.11/24
disc="$work/disc"
mkdir -p "$disc"
e2e_bg zuvo-a "$disc/devices" "$disc/devices.err" "$cli" devices
pids+=($!)
sleep 2 # A's browser is up
found_count() { grep -cE '^found	zuvo-b	' "$disc/devices" 2>/dev/null || true; }
lost_count() { grep -cE '^lost	zuvo-b	' "$disc/devices" 2>/dev/null || true; }
for ((i = 1; i <= runs; i++)); do
  before=$(found_count)
  lost_before=$(lost_count)
  t0=$(now_ns)
  e2e_bg zuvo-b "$disc/recv$i" "$disc/recv$i.err" "$cli" receive
  recv=$!
  pids+=("$recv")
  t1=
  deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(found_count)" -gt "$before" ]; then t1=$(now_ns); break; fi
    sleep 0.005
  done
  listening=$(grep -m1 '^listening as' "$disc/recv$i" || true)
  if [ -z "$t1" ]; then
    note "discovery run $i seconds timeout"
  else
    note "discovery run $i seconds $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
  fi
  [ -n "$listening" ] || echo "  (B printed no listening line: $(cat "$disc/recv$i.err"))"
  # B leaves; the next run starts once A has seen it go.
  kill -TERM "$recv" 2>/dev/null || true
  wait "$recv" 2>/dev/null || true
  for _ in $(seq 200); do [ "$(lost_count)" -gt "$lost_before" ] && break; sleep 0.05; done
  [ "$(lost_count)" -gt "$lost_before" ] || echo "  (A did not report B lost within 10 s)"
done
e2e_cleanup >/dev/null 2>&1 || true
unset -f e2e_cleanup
fi

# ========================================================================= 5. silent /24 scan
if wants 5; then
echo
echo "== 5. silent /24 scan (bench/scan_bench.sh, in a namespace of its own)"
ZUVO_SCAN_BENCH_INSIDE=1 unshare --net -- bash -c 'ip link set lo up; exec bench/scan_bench.sh "$1"' \
  scan "$build" > "$work/scan.txt" || true
cat "$work/scan.txt"
scan_line=$(grep '^scan of' "$work/scan.txt" || true)
note "scan_seconds $(sed -nE 's/.*: ([0-9.]+) s, .*/\1/p' <<< "$scan_line")"
fi

# ============================================================= 6. many senders into one receiver
# At each size per sender (--per-sender, default: --bytes shared out, and 128 MiB each): N
# senders started together, timed from the first start to the last exit (each exits once the
# receiver has saved its file), beside one sender alone moving the same N files in one batch,
# so both move the same total. The N files are hard links of one file, which keeps the sources
# small on the tmpfs. Then N senders of one byte each: what starting N senders costs.
if wants 6; then
[ -n "$per_sender" ] || per_sender="$((bytes / senders)) 134217728"
multi="$work/multi"
mport=47900
mrun="$work/mrun"
mkdir -p "$mrun"
# shellcheck disable=SC2046
env $(user_env mrecv) "$cli" receive --accept-all --no-announce --port "$mport" > "$mrun/recv.out" 2> "$mrun/recv.err" &
mrecv=$!
pids+=("$mrecv")
for _ in $(seq 200); do grep -q '^listening as' "$mrun/recv.out" 2>/dev/null && break; sleep 0.05; done
mdir="$work/users/mrecv/Downloads/Zuvo"
msend() { # msend OUT FILE...: one sender, quiet
  local o=$1; shift
  # shellcheck disable=SC2046
  env $(user_env msend) "$cli" send "$@" --to "127.0.0.1:$mport" > "$o" 2>&1
}
recv_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$mrecv/stat"; }
# many_round PER: N senders at once, one file of PER bytes each; notes the wall time and the
# receiver's CPU seconds.
many_round() {
  local per=$1 s p failed=0 t0 t1 c0 spids=() try
  local -a senv
  read -r -a senv <<< "$(user_env msend)"
  rm -rf "$mdir"
  c0=$(recv_cpu)
  t0=$(now_ns)
  # Each sender is started straight from here (no shell of its own), so the round times the
  # senders rather than this script.
  for ((s = 0; s < senders; s++)); do
    env "${senv[@]}" "$cli" send "$multi/part-$s.bin" --to "127.0.0.1:$mport" > "$mrun/s$s.out" 2>&1 &
    spids+=($!)
  done
  # A refused sender offers again (the receiver refuses offers beyond those waiting for a verdict).
  for ((s = 0; s < senders; s++)); do
    wait "${spids[$s]}" && continue
    for try in 1 2 3 4; do
      grep -q '^rejected' "$mrun/s$s.out" || break
      echo refused >> "$mrun/refused"
      msend "$mrun/s$s.out" "$multi/part-$s.bin" && continue 2
    done
    failed=$((failed + 1))
  done
  t1=$(now_ns)
  [ "$failed" = 0 ] || { echo "$failed of $senders senders failed:" >&2; cat "$mrun"/s*.out >&2; exit 1; }
  count=$(find "$mdir" -type f | wc -l)
  [ "$count" = "$senders" ] || { echo "received $count of $senders files" >&2; exit 1; }
  note "many_senders per $per wall $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') recv_cpu $(awk -v a="$c0" -v b="$(recv_cpu)" 'BEGIN { printf "%.2f", b - a }') refused $(cat "$mrun/refused" 2>/dev/null | wc -l) load $(load)"
  rm -f "$mrun/refused"
}
for per in $per_sender; do
  echo
  echo "== 6. $senders senders at once into one receiver, $per bytes each, beside one sender with the same files"
  rm -rf "$multi"; mkdir -p "$multi"
  head -c "$per" /dev/urandom > "$multi/part-0.bin"
  for ((s = 1; s < senders; s++)); do ln "$multi/part-0.bin" "$multi/part-$s.bin"; done
  msend "$mrun/warm.out" "$multi/part-0.bin" # creates the sender's identity before the crowd
  for ((i = 1; i <= runs; i++)); do
    rm -rf "$mdir"
    c0=$(recv_cpu)
    t0=$(now_ns)
    msend "$mrun/one.out" "$multi"/part-*.bin
    t1=$(now_ns)
    grep -q '^completed' "$mrun/one.out" || { cat "$mrun/one.out" >&2; exit 1; }
    note "one_sender per $per wall $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') recv_cpu $(awk -v a="$c0" -v b="$(recv_cpu)" 'BEGIN { printf "%.2f", b - a }') load $(load)"
    many_round "$per"
  done
done
echo
echo "== 6. $senders senders of one byte each: the cost of starting them"
rm -rf "$multi"; mkdir -p "$multi"
for ((s = 0; s < senders; s++)); do printf x > "$multi/part-$s.bin"; done
for ((i = 1; i <= runs; i++)); do many_round 1; done
note "many_senders_recv_rss_kb $(awk '/VmHWM/ { print $2 }' /proc/$mrecv/status)"
kill "$mrecv" 2>/dev/null || true
wait "$mrecv" 2>/dev/null || true
rm -rf "$multi" "$mdir"
fi

# ================================================= 7. resident memory through one long transfer
if wants 7; then
echo
echo "== 7. resident memory of both sides through one $long_bytes-byte transfer (saved in $long_dir)"
long="$work/long.bin"
truncate -s "$long_bytes" "$long" # sparse: reads cost no memory
lroot="$long_dir/e2e-long"
rm -rf "$lroot"
mkdir -p "$lroot/Downloads" "$lroot/.runtime"
chmod 700 "$lroot/.runtime"
lport=47950
env HOME="$lroot" XDG_DATA_HOME="$lroot/.local/share" XDG_CONFIG_HOME="$lroot/.config" XDG_DOWNLOAD_DIR="$lroot/Downloads" \
  XDG_RUNTIME_DIR="$lroot/.runtime" "$cli" receive --accept-all --once --no-announce --port "$lport" \
  > "$work/long-recv.out" 2> "$work/long-recv.err" &
lrecv=$!
pids+=("$lrecv")
for _ in $(seq 200); do grep -q '^listening as' "$work/long-recv.out" 2>/dev/null && break; sleep 0.05; done
# shellcheck disable=SC2046
env $(user_env send) "$cli" send "$long" --to "127.0.0.1:$lport" > "$work/long-send.out" 2>&1 &
lsend=$!
pids+=("$lsend")
samples="$work/rss.txt"
: > "$samples"
t0=$(now_ns)
while kill -0 "$lsend" 2>/dev/null; do
  s_kb=$(awk '/VmRSS/ { print $2 }' "/proc/$lsend/status" 2>/dev/null || true)
  r_kb=$(awk '/VmRSS/ { print $2 }' "/proc/$lrecv/status" 2>/dev/null || true)
  [ -n "$s_kb" ] && [ -n "$r_kb" ] && echo "$(( ($(now_ns) - t0) / 1000000 )) $s_kb $r_kb" >> "$samples"
  sleep 0.25
done
t1=$(now_ns)
wait "$lsend" || { cat "$work/long-send.out" >&2; exit 1; }
wait "$lrecv" || true
grep -q '^completed' "$work/long-send.out" || { cat "$work/long-send.out" >&2; exit 1; }
saved=$(find "$lroot/Downloads/Zuvo" -type f | head -n1)
[ "$(stat -c %s "$saved")" = "$long_bytes" ] || { echo "saved file has the wrong size" >&2; exit 1; }
rm -rf "$lroot"
python3 - "$samples" "$long_bytes" "$(( (t1 - t0) / 1000000 ))" <<'PY' | tee -a "$results"
import sys
rows = [list(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
n = len(rows)
def side(col):
    vals = [r[col] for r in rows]
    first, last = vals[: max(1, n // 10)], vals[-max(1, n // 10):]
    return max(vals), sum(first) / len(first), sum(last) / len(last)
s, r = side(1), side(2)
print(f"long_rss samples {n} ms {sys.argv[3]} send_max_kb {s[0]} send_first_kb {s[1]:.0f} send_last_kb {s[2]:.0f} "
      f"recv_max_kb {r[0]} recv_first_kb {r[1]:.0f} recv_last_kb {r[2]:.0f}")
PY
fi

# ============================================= 8. small files and the large file under a link's conditions
if wants 8; then
echo
echo "== 8. $files files of 4 KiB on the real disk ($long_dir) and through a ${delay_ms} ms-each-way proxy; the large file through it"
make_small
mapfile -t small_files < <(find "$small" -type f | sort)
start_sshd
ssh_base=(ssh -F /dev/null -c chacha20-poly1305@openssh.com -i "$ssh_dir/user_key"
  -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
# tar_over LABEL TARGET_DIR [DELAY_MS] [THEN]: tar piped over ssh into TARGET_DIR, through the proxy
# when a delay is given (tar syncs nothing; zuvo reports a batch only once it is on disk).
tar_over() {
  local label=$1 target=$2 delay=${3:-} then=${4:-true} sshport=$ssh_port proxy=
  rm -rf "$target"; mkdir -p "$target"
  sync
  if [ -n "$delay" ]; then
    sshport=$((ssh_port + 1))
    proxy=$(start_proxy "$sshport" "$ssh_port" "$delay")
  fi
  local t0 t1
  t0=$(now_ns)
  tar -C "$small" -cf - . | "${ssh_base[@]}" -p "$sshport" root@127.0.0.1 "tar -C '$target' -xf - && $then"
  t1=$(now_ns)
  [ -n "$proxy" ] && kill "$proxy" 2>/dev/null
  local count
  count=$(find "$target" -type f | wc -l)
  [ "$count" = "$files" ] || { echo "tar over ssh extracted $count of $files files" >&2; exit 1; }
  note "link_tar $label wall $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
  rm -rf "$target"
}
mkdir -p "$long_dir"
disk_users="$long_dir/users"
for ((i = 1; i <= runs; i++)); do
  # tmpfs over loopback, the reference of the other two
  cli_batch sodium link_small_tmpfs "${small_files[@]}"
  tar_over tmpfs "$work/tar-target"
  # the real disk
  users_root="$disk_users"
  cli_batch sodium link_small_disk "${small_files[@]}"
  count=$(find "$disk_users/recv/Downloads/Zuvo" -type f | wc -l)
  [ "$count" = "$files" ] || { echo "received $count of $files files on the disk" >&2; exit 1; }
  rm -rf "$disk_users/recv/Downloads/Zuvo"
  users_root="$work/users"
  tar_over disk "$long_dir/tar-target"
  # tar with what zuvo promises at its end: everything it wrote on stable storage
  tar_over disk_synced "$long_dir/tar-target" "" sync
  # the delaying link, tmpfs
  link_delay=$delay_ms cli_batch sodium link_small_delay "${small_files[@]}"
  # The proxy with no delay: what its own copying costs the small files.
  link_delay=0 cli_batch sodium link_small_proxy0 "${small_files[@]}"
  tar_over delay "$work/tar-target" "$delay_ms"
  # the large file through the same link, beside itself without it
  cli_batch sodium link_big_direct "$big"
  link_delay=$delay_ms cli_batch sodium link_big_delay "$big"
  # The proxy itself with no delay: its copying costs CPU that these two cores share with both ends.
  link_delay=0 cli_batch sodium link_big_proxy0 "$big"
  saved=$(find "$received_dir" -type f -name 'big*' | head -n1)
  cmp -s "$big" "$saved" || { echo "received file differs" >&2; exit 1; }
done
rm -rf "$disk_users" "$long_dir/tar-target"
fi

note "load_end $(load)"

# ================================================================================ summary
echo
python3 - "$results" "$bytes" "$files" "$senders" <<'PY'
import os, statistics, sys

rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
size, nfiles, senders_n = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
mb = size / 1e6

def kv(row, start):
    out = {}
    i = start
    while i < len(row):
        key = row[i]
        j = i + 1
        vals = []
        while j < len(row) and not row[j][0].isalpha():
            vals.append(row[j]); j += 1
        out[key] = vals
        i = j
    return out

chan, cli, scp, small, disc, beside_scp, tar_ssh, tiny = {}, {}, {}, [], [], [], [], {}
chan_cpu, file_io = {}, []
one_sender, many_senders, many_rss, long_rss, refused, recv_cpu = {}, {}, None, None, {}, {}
scan = load_start = load_end = None
for r in rows:
    if r[0] == "channel" and len(r) >= 4 and r[3]:
        chan.setdefault(r[1], []).append(float(r[3]))
    elif r[0] == "channel_cpu" and len(r) >= 6 and r[5]:
        chan_cpu.setdefault(r[1], []).append((float(r[3]), float(r[5])))
    elif r[0] == "file_io":
        d = kv(r, 1)
        file_io.append((float(d["read_cpu"][0]), float(d["copy_cpu"][0])))
    elif r[0] == "big":
        d = kv(r, 2)
        cli.setdefault(r[1], []).append((float(d["wall"][0]), d))
    elif r[0] == "tiny":
        tiny.setdefault(r[1], []).append(float(kv(r, 2)["wall"][0]))
    elif r[0] == "big_vs_scp":
        d = kv(r, 2)
        beside_scp.append((float(d["wall"][0]), d))
    elif r[0] == "small":
        d = kv(r, 2)
        small.append((float(d["wall"][0]), d))
    elif r[0] == "tar_ssh":
        tar_ssh.append(float(r[2]))
    elif r[0] == "scp":
        d = kv(r, 2)
        scp.setdefault(r[1], []).append((float(d["wall"][0]), d))
    elif r[0] == "discovery":
        disc.append(None if r[4] == "timeout" else float(r[4]))
    elif r[0] == "one_sender":
        d = kv(r, 1)
        one_sender.setdefault(int(d["per"][0]), []).append(float(d["wall"][0]))
        if "recv_cpu" in d: recv_cpu.setdefault(("one", int(d["per"][0])), []).append(float(d["recv_cpu"][0]))
    elif r[0] == "many_senders":
        d = kv(r, 1)
        many_senders.setdefault(int(d["per"][0]), []).append(float(d["wall"][0]))
        if "recv_cpu" in d: recv_cpu.setdefault(("many", int(d["per"][0])), []).append(float(d["recv_cpu"][0]))
        refused.setdefault(int(d["per"][0]), []).append(int(d["refused"][0]))
    elif r[0] == "many_senders_recv_rss_kb":
        many_rss = r[1] if len(r) > 1 else None
    elif r[0] == "long_rss":
        long_rss = kv(r, 1)
    elif r[0] == "scan_seconds":
        scan = r[1] if len(r) > 1 else None
    elif r[0] == "load_start":
        load_start = " ".join(r[1:])
    elif r[0] == "load_end":
        load_end = " ".join(r[1:])

def cpu(d, side):
    u, s = d[side]
    return float(u) + float(s)

def verdict(ok):
    return "ok" if ok else "MISSED"

link = {}
for r in rows:
    if r[0].startswith("link_") and r[0] != "link_tar":
        link.setdefault(r[0][5:], []).append(float(kv(r, 2)["wall"][0]))
    elif r[0] == "link_tar":
        link.setdefault("tar_" + r[1], []).append(float(kv(r, 2)["wall"][0]))

print("== Summary")
if link:
    med = lambda k: statistics.median(link[k]) if link.get(k) else None
    print("8. small files and the large file under a link's conditions (median wall seconds; ratio = tar / zuvo, higher is better for zuvo):")
    for cond, target in (("tmpfs", None), ("disk", 0.8), ("delay", 0.8)):
        z, t = med("small_" + cond), med("tar_" + cond)
        if z and t:
            rate = nfiles / z
            extra = f"   target >= {target}x: {verdict(t / z >= target)}" if target else ""
            print(f"   {cond:6} zuvo {z:.2f} s ({rate:.0f} files/s)   tar over ssh {t:.2f} s   ratio {t / z:.2f}x{extra}")
    z, t = med("small_disk"), med("tar_disk_synced")
    if z and t:
        print(f"   disk, tar followed by a sync of what it wrote {t:.2f} s: ratio {t / z:.2f}x")
    z, p0 = med("small_delay"), med("small_proxy0")
    if z and p0:
        print(f"   small files through the proxy without delay {p0:.2f} s: the delay alone costs {p0 / z:.2f}x")
    d, b, p0 = med("big_delay"), med("big_direct"), med("big_proxy0")
    if d and b:
        print(f"   1 GiB through the proxy {d:.2f} s, without it {b:.2f} s: {b / d:.2f}x   target >= 0.9x: {verdict(b / d >= 0.9)}")
    if d and p0:
        print(f"   1 GiB through the proxy without delay {p0:.2f} s: the delay alone costs {p0 / d:.2f}x")
print(f"load average at start {load_start}, at end {load_end} (2 cores)")
if cli: print(f"1. one {size}-byte file over loopback (MB/s = 10^6 bytes/s; zuvo wall = send start to send exit)")
for c in ("builtin", "sodium") if cli else ():
    rates = [mb / w for w, _ in cli.get(c, [])]
    ch = chan.get(c, [])
    if not rates or not ch:
        print(f"  {c}: no figures")
        continue
    runs = cli[c]
    print(f"  zuvo-cli {c:7s}: best {max(rates):7.1f}  median {statistics.median(rates):7.1f} MB/s over {len(rates)} runs")
    print(f"  channel  {c:7s}: best {max(ch):7.1f}  median {statistics.median(ch):7.1f} MB/s")
    sc = statistics.median(cpu(d, "send_cpu") for _, d in runs)
    rc = statistics.median(cpu(d, "recv_cpu") for _, d in runs)
    print(f"    zuvo-cli CPU (median): sender {sc:.2f} s, receiver {rc:.2f} s; "
          f"wall {statistics.median(w for w, _ in runs):.2f} s")
    ratio = max(rates) / max(ch)
    mratio = statistics.median(rates) / statistics.median(ch)
    print(f"  zuvo-cli / channel {c}: {ratio:.3f}x best, {mratio:.3f}x median  (target >= 0.9) {verdict(ratio >= 0.9)}")
    if tiny.get(c):
        fixed = statistics.median(tiny[c])
        steady = [mb / (w - fixed) for w, _ in runs if w > fixed]
        if steady:
            print(f"    a 1-byte transfer takes {fixed:.3f} s (median: start-up, handshake, offers, done, exit); "
                  f"without it zuvo-cli {c} makes {statistics.median(steady):.1f} MB/s median, "
                  f"{statistics.median(steady) / statistics.median(ch):.3f}x the channel")
    if chan_cpu.get(c) and file_io:
        # Sender and receiver share this machine's cores: the channel's CPU plus reading and
        # writing the file, spread perfectly, is the least wall time a transfer can take here.
        cs = statistics.median(x for x, _ in chan_cpu[c])
        cr = statistics.median(y for _, y in chan_cpu[c])
        rd = statistics.median(x for x, _ in file_io)
        wr = max(0.0, statistics.median(y for _, y in file_io) - rd)
        cores = os.cpu_count() or 1
        least = max((cs + cr + rd + wr) / cores, cs + rd, cr + wr)
        chan_wall = size / 1e6 / statistics.median(ch)
        print(f"    reading the file costs {rd:.2f} s of CPU and writing it {wr:.2f} s (median, dd in 256 KiB pieces); "
              f"with the channel's {cs:.2f} s + {cr:.2f} s on {cores} core(s) a transfer takes at least {least:.2f} s, "
              f"at most {chan_wall / least:.3f}x the channel before any fixed cost")

if small:
    rates = [nfiles / w for w, _ in small]
    sc = statistics.median(cpu(d, "send_cpu") for _, d in small)
    rc = statistics.median(cpu(d, "recv_cpu") for _, d in small)
    print(f"2. {nfiles} files of 4 KiB in one batch: best {max(rates):.0f}  median {statistics.median(rates):.0f} files/s "
          f"(wall {min(w for w, _ in small):.2f} s best; CPU median sender {sc:.2f} s, receiver {rc:.2f} s)  "
          f"(target >= 2000) {verdict(max(rates) >= 2000)}")
    if tar_ssh:
        trates = [nfiles / w for w in tar_ssh]
        ratio = statistics.median(rates) / statistics.median(trates)
        pairs = [a / b for a, b in zip(rates, trates)]
        print(f"   tar | ssh (chacha20-poly1305) in the same rounds: best {max(trates):.0f}  median "
              f"{statistics.median(trates):.0f} files/s; zuvo-cli / tar over ssh: {ratio:.2f}x median "
              f"(per round {', '.join(f'{p:.2f}' for p in pairs)})  (target >= 1.0) {verdict(ratio >= 1.0)}")

if scp.get("sftp") and beside_scp:
    zr = [mb / w for w, _ in beside_scp]
    z = max(zr)
    print(f"3. zuvo-cli (libsodium) in the same rounds: best {z:.1f}  median {statistics.median(zr):.1f} MB/s")
    for mode in ("sftp", "legacy"):
        if mode not in scp:
            continue
        rates = [mb / w for w, _ in scp[mode]]
        cc = statistics.median(cpu(d, "client_cpu") for _, d in scp[mode])
        print(f"3. scp ({mode} protocol{', scp -O' if mode == 'legacy' else ', the default'}): best {max(rates):.1f}  "
              f"median {statistics.median(rates):.1f} MB/s (client CPU {cc:.2f} s)")
    s = max(mb / w for w, _ in scp["sftp"])
    print(f"   zuvo-cli {z:.1f} MB/s / scp {s:.1f} MB/s (best of each) = {z / s:.2f}x  "
          f"(target >= 2) {verdict(z / s >= 2)}")

if disc:
    shown = ", ".join("timeout" if d is None else f"{d:.3f} s" for d in disc)
    ok = all(d is not None and d <= 2 for d in disc)
    worst = "timeout" if any(d is None for d in disc) else f"{max(disc):.3f} s"
    print(f"4. discovery latency (B's start to A's found line): {shown}; worst {worst}  (target <= 2 s) {verdict(ok)}")

for per in sorted(many_senders):
    manys_w = many_senders[per]
    if per not in one_sender:
        print(f"6. {per}-byte senders at once: median {statistics.median(manys_w):.3f} s from the first start to the "
              f"last exit (best {min(manys_w):.3f} s); offers refused and made again per round: {refused[per]}")
        continue
    ones_w = one_sender[per]
    total = per * senders_n
    ones = [total / w / 1e6 for w in ones_w]
    manys = [total / w / 1e6 for w in manys_w]
    ratio = statistics.median(manys) / statistics.median(ones)
    print(f"6. {senders_n} senders at once, {per / 1048576:g} MiB each: total median {statistics.median(manys):.1f} MB/s "
          f"(best {max(manys):.1f}); one sender with the same {senders_n} files median {statistics.median(ones):.1f} MB/s "
          f"(best {max(ones):.1f}); ratio {ratio:.2f}x median (target >= 0.8) {verdict(ratio >= 0.8)}; "
          f"offers refused and made again per round: {refused[per]}")
    if recv_cpu.get(("one", per)) and recv_cpu.get(("many", per)):
        print(f"   receiver CPU (median): {statistics.median(recv_cpu[('many', per)]):.2f} s with {senders_n} senders, "
              f"{statistics.median(recv_cpu[('one', per)]):.2f} s with one")
if many_senders: print(f"   receiver peak RSS through section 6: {many_rss} kB")
if long_rss:
    g = lambda k: float(long_rss[k][0])
    peak = max(g("send_max_kb"), g("recv_max_kb"))
    print(f"7. resident memory through the long transfer ({int(g('samples'))} samples, {g('ms') / 1000:.1f} s): "
          f"sender max {g('send_max_kb') / 1024:.1f} MB (first tenth {g('send_first_kb') / 1024:.1f}, last tenth "
          f"{g('send_last_kb') / 1024:.1f}), receiver max {g('recv_max_kb') / 1024:.1f} MB (first tenth "
          f"{g('recv_first_kb') / 1024:.1f}, last tenth {g('recv_last_kb') / 1024:.1f})  (target < 64 MB, flat) "
          f"{verdict(peak < 64 * 1024)}")

if scan is not None: print(f"5. silent /24 scan: {scan} s" if scan else "5. silent /24 scan: no figure")
PY
