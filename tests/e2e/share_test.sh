#!/usr/bin/env bash
# Sharing from the file manager with real processes on a test host, zuvo under Xvfb:
# a second zuvo hands over and ends, zuvo-share opens the send screen of the running zuvo with
# its files and leaves no manifest behind, and with no zuvo running (after a crash) it starts one;
# with none to start it exits 3 and withdraws the share. Its folders are private (0700). A runtime
# folder that another account made first stops neither zuvo nor zuvo-share, and a killed zuvo's
# lock keeps no later one from starting.
# The send screen is seen through the line zuvo prints at its first paint:
# "[share_intake] send screen drawn with N file(s)".
#   share_test.sh ZUVO ZUVO_SHARE
set -uo pipefail
PS4='+ ${SECONDS}s '

zuvo=$(readlink -f "$1")
share=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
e2e_need Xvfb xdotool
e2e_start
source "$here/checks.sh"

e2e_bridge zbrs
e2e_host zuvo-sh zbrs 10.231.7.10/24
out="$E2E_DIR/out"
home="$E2E_DIR/zuvo-sh/home"
pending="$home/.local/share/ZuvoShare/Documents/pending"
mkdir -p "$out" "$home/picked"
head -c 3000 /dev/urandom > "$home/picked/a.jpg"
head -c 2000 /dev/urandom > "$home/picked/b.pdf"
echo "notes" > "$home/picked/c.txt"
# A user who has seen the first-run page: it would cover the send screen of a first start.
mkdir -p "$home/.config/Zuvo"
printf '[General]\nonboarding_seen_v1=true\n' > "$home/.config/Zuvo/Zuvo.conf"

e2e_bg zuvo-sh "$out/xvfb.display" "$out/xvfb.err" Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24
wait_for "$out/xvfb.display" '^[0-9]+$' 15 || exit 1
display=":$(head -n1 "$out/xvfb.display")"
on_display() { e2e_on zuvo-sh env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$@"; }

e2e_bg zuvo-sh "$out/zuvo.out" "$out/zuvo.err" env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$zuvo"
zuvo_pid=$!
wait_for "$out/zuvo.err" '^\[startup\] device: ' 15 || exit 1
check "the window appears" on_display timeout 20 xdotool search --sync --onlyvisible --name '^Zuvo$'

second() { # second NAME [ARG]: a later start, which must hand over and end with 0
  local name=$1; shift
  on_display timeout 20 "$zuvo" "$@" > "$out/$name.out" 2> "$out/$name.err"
  local rc=$?
  [ $rc -eq 0 ] || { echo "exit $rc" >&2; cat "$out/$name.err" >&2; return 1; }
  grep -q '^\[share_host\] handed over to the running instance$' "$out/$name.err"
}
check "a second zuvo hands over and exits 0" second plain
check "a second zuvo with zuvo://send hands over and exits 0" second url zuvo://send
check "the first zuvo still runs" kill -0 "$zuvo_pid"
check "only one zuvo runs" test "$(grep -c '^\[startup\] device: ' "$out/zuvo.err")" -eq 1

shares() { grep -c "^\[share_intake\] send screen drawn with $1 file(s)\$" "$2" 2>/dev/null; }
share_two() {
  e2e_on zuvo-sh bash -c 'cd "$HOME/picked" && exec "$1" a.jpg b.pdf' share "$share" 2> "$out/share.err" || return 1
  wait_for "$out/zuvo.err" '^\[share_intake\] send screen drawn with 2 file\(s\)$' 20
}
check "zuvo-share a.jpg b.pdf opens the running zuvo's send screen with the two files" share_two
check "the manifest is gone" test -z "$(ls -A "$pending" 2>/dev/null)"
check "it was the running zuvo" test "$(grep -c '^\[startup\] device: ' "$out/zuvo.err")" -eq 1

# A crash leaves its socket and lock behind; zuvo-share then starts a zuvo of its own.
kill -KILL "$zuvo_pid"
wait "$zuvo_pid" 2>/dev/null
check "a socket is left behind by the crash" test -S "$home/.runtime/zuvo.sock"
share_started() {
  on_display bash -c 'cd "$HOME/picked" && exec "$1" c.txt' share "$share" 2> "$out/started.err" || return 1
  wait_for "$out/started.err" '^\[share_intake\] send screen drawn with 1 file\(s\)$' 30
}
check "with no zuvo running, zuvo-share starts one that opens the send screen" share_started
check "its manifest is gone too" test -z "$(ls -A "$pending" 2>/dev/null)"

# The zuvo that zuvo-share started holds the lock, which names it.
started_pid=$(head -n1 "$home/.runtime/zuvo.sock.lock" 2>/dev/null)
[ -n "$started_pid" ] && kill -TERM "$started_pid" 2>/dev/null
# Ended, or a zombie: nobody here reaps what zuvo-share left to the namespace's first process.
ended_or_zombie() { has_ended "$1" || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
started_gone() { wait_until 10 "the zuvo that zuvo-share started to end" ended_or_zombie "$started_pid"; }
check "the zuvo that zuvo-share started ends" started_gone

# No zuvo runs and none can be started: nothing may wait for a later start.
withdrawn() {
  e2e_on zuvo-sh env ZUVO_APP=/nonexistent/zuvo bash -c 'cd "$HOME/picked" && exec "$1" c.txt' share "$share" \
    2> "$out/withdrawn.err"
  local rc=$?
  [ $rc -eq 3 ] || { echo "exit $rc" >&2; return 1; }
  grep -q '^\[ZuvoShare\] not sent: no zuvo took the share, so it was withdrawn$' "$out/withdrawn.err"
}
check "with no zuvo to start, zuvo-share exits 3 and says why" withdrawn
check "and leaves nothing pending" test -z "$(ls -A "$pending" 2>/dev/null)"
check "its folders are 0700" test "$(stat -c %a "$home/.local/share/ZuvoShare" "$home/.local/share/ZuvoShare/Documents" \
  "$pending" | sort -u)" = 700

# A runtime folder that another account made first: zuvo and zuvo-share meet in the user's cache.
squatted="$home/.runtime-squatted"
mkdir -m 700 "$squatted" && chown 65534:65534 "$squatted"
start_squatted() { # start_squatted NAME: a zuvo given that folder, up within 15 s
  e2e_bg zuvo-sh "$out/$1.out" "$out/$1.err" env XDG_RUNTIME_DIR="$squatted" DISPLAY="$display" QT_QPA_PLATFORM=xcb "$zuvo"
  squatted_pid=$!
  wait_for "$out/$1.err" '^\[startup\] device: ' 15
}
check "zuvo starts though its runtime folder is another account's" start_squatted squat
check "and says why it passed that folder over" \
  grep -qxF "[share_host] runtime folder not used: $squatted: is owned by another user" "$out/squat.err"
check "its socket is in the user's cache" test -S "$(echo "$home"/.cache/zuvo/run-*/zuvo.sock)"
share_squatted() {
  e2e_on zuvo-sh env XDG_RUNTIME_DIR="$squatted" bash -c 'cd "$HOME/picked" && exec "$1" a.jpg' share "$share" \
    2> "$out/share-squat.err" || return 1
  wait_for "$out/squat.err" '^\[share_intake\] send screen drawn with 1 file\(s\)$' 20
}
check "zuvo-share finds that zuvo and opens its send screen" share_squatted
check "it was the running zuvo" test "$(grep -c '^\[startup\] device: ' "$out/squat.err")" -eq 1
# Killed: the kernel lets its lock go, and the next start takes it at once.
kill -KILL "$squatted_pid"
wait "$squatted_pid" 2>/dev/null
check "after a kill the next zuvo starts at once" start_squatted squat-again
check "and waited for no one" bash -c '! grep -q "does not answer" "$1"' - "$out/squat-again.err"
kill -TERM "$squatted_pid" 2>/dev/null
wait "$squatted_pid" 2>/dev/null

if [ $failures -ne 0 ]; then
  for f in zuvo.err plain.err url.err share.err started.err withdrawn.err squat.err share-squat.err squat-again.err; do echo "--- $f"; cat "$out/$f" 2>/dev/null; done
fi
echo "$failures failure(s)"
[ $failures -eq 0 ]
