#!/usr/bin/env bash
# zuvo under Xvfb on a test host whose system bus has a stand-in for logind
# (desktop_doubles.py logind). Another host sends a large file with zuvo-cli, slowed down by tc:
#   1. while it arrives, zuvo holds a sleep inhibitor in block mode, "Receiving 1 file from
#      SENDER", and closes it once the file is saved;
#   2. logind's PrepareForSleep(true) then (false): zuvo says it woke, announces itself again,
#      browses afresh and stays listed by DNS-SD.
#   sleep_test.sh ZUVO ZUVO_CLI
set -uo pipefail
PS4='+ ${SECONDS}s '

zuvo=$(readlink -f "$1")
cli=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
source "$here/desktop_session.sh"
desktop_need tc avahi-browse
e2e_start
source "$here/checks.sh"

e2e_bridge zbsl
e2e_host zuvo-sl zbsl 10.231.12.10/24
e2e_host zuvo-ss zbsl 10.231.12.11/24
out="$E2E_DIR/out"
home="$E2E_DIR/zuvo-sl/home"
shome="$E2E_DIR/zuvo-ss/home"
log="$out/logind.log"
mkdir -p "$out"
touch "$log"

e2e_bg zuvo-sl "$out/logind.out" "$out/logind.err" /usr/bin/python3 "$here/desktop_doubles.py" logind "$log"
wait_for "$out/logind.out" '^ready$' 15 || { cat "$out/logind.err"; exit 1; }

# The sender, trusted by the receiver (no dialog to answer), and its file.
e2e_on zuvo-ss "$cli" id > "$out/sender.id" 2>&1
sender=$(sed -n 's/^name: //p' "$out/sender.id")
sender_full=$(sed -n 's/^full fingerprint: //p' "$out/sender.id")
[[ "$sender_full" =~ ^[0-9a-f]{64}$ ]] || { echo "no sender identity:"; cat "$out/sender.id"; exit 1; }
head -c $((48 * 1024 * 1024)) /dev/urandom > "$shome/film.mov"
mkdir -p "$home/.config/Zuvo"
printf '[General]\nonboarding_seen_v1=true\n[trusted_devices]\n1\\fingerprint=%s\n1\\name=%s\nsize=1\n' \
  "$sender_full" "$sender" > "$home/.config/Zuvo/Zuvo.conf"
# About 8 MB/s out of the sender: the file takes several seconds.
e2e_on zuvo-ss tc qdisc add dev eth0 root tbf rate 64mbit burst 64kb latency 400ms

e2e_bg zuvo-sl "$out/xvfb.display" "$out/xvfb.err" Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24
xvfb_pid=$!
wait_for "$out/xvfb.display" '^[0-9]+$' 15 || exit 1
display=":$(head -n1 "$out/xvfb.display")"
e2e_bg zuvo-sl "$out/zuvo.out" "$out/zuvo.err" env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$zuvo"
zuvo_pid=$!
wait_for "$out/zuvo.err" '^\[startup\] device: ' 15 || exit 1
name=$(sed -nE 's/^\[startup\] device: (.*) \(([0-9a-f]{8})\)$/\1/p' "$out/zuvo.err" | head -n1)
fp=$(sed -nE 's/^\[startup\] device: (.*) \(([0-9a-f]{8})\)$/\2/p' "$out/zuvo.err" | head -n1)
echo "zuvo runs as \"$name\" ($fp); the sender is \"$sender\""
wait_for "$out/zuvo.err" '^\[discovery\] browsing for ' 20 || exit 1

# --- 1. a receive holds off sleep
check "nothing is held while idle" test "$(grep -c '"method": "Inhibit"' "$log")" -eq 0
e2e_bg zuvo-ss "$out/send.out" "$out/send.err" timeout 120 "$cli" send "$shome/film.mov" --to 10.231.12.10
send_pid=$!
inhibited() { grep -q '"method": "Inhibit"' "$log"; }
check "an inhibitor is taken while the file arrives" wait_until --while-alive "$send_pid" 30 "an Inhibit call" inhibited
check "it is for sleep, by Zuvo, in block mode, with a reason a person reads" grep -qF \
  "\"what\": \"sleep\", \"who\": \"Zuvo\", \"why\": \"Receiving 1 file from $sender\", \"mode\": \"block\", \"n\": 1" "$log"
check "it is still held while the send runs" test "$(grep -c '"released"' "$log")" -eq 0
check "the send was still running then" kill -0 "$send_pid"
wait "$send_pid"
check "the send completes" test $? -eq 0
check "the file lands byte-identical" cmp "$shome/film.mov" "$home/Downloads/Zuvo/Videos/film.mov"
released() { grep -q '{"released": 1' "$log"; }
check "the inhibitor is released after the file is saved" wait_until 15 "the release" released
check "one inhibitor for the whole receive" test "$(grep -c '"method": "Inhibit"' "$log")" -eq 1

# --- 2. a sleep and a wake
registered_before=$(grep -c '^\[discovery\] registered ' "$out/zuvo.err")
browsed_before=$(grep -c '^\[discovery\] browsing for ' "$out/zuvo.err")
prepare() {
  e2e_on zuvo-sl gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
    --method org.zuvo.test.Logind.PrepareForSleep "$1" >/dev/null
}
prepare true
check "zuvo hears that the machine goes to sleep" wait_for "$out/zuvo.err" '^\[sleep\] going to sleep$' 15
prepare false
check "zuvo says it woke" wait_for "$out/zuvo.err" '^\[app\] woke from sleep' 15
announced_again() { [ "$(grep -c '^\[discovery\] registered ' "$out/zuvo.err")" -gt "$registered_before" ]; }
browsed_again() { [ "$(grep -c '^\[discovery\] browsing for ' "$out/zuvo.err")" -gt "$browsed_before" ]; }
check "it announces itself again" wait_until 20 "a new registration" announced_again
check "it browses again" wait_until 20 "a new browse" browsed_again
browse_finds() {
  e2e_on zuvo-ss timeout 5 avahi-browse -rtp _orunzuvo._tcp > "$out/browse" 2>/dev/null
  grep -qE "^=;[^;]*;IPv4;$name;_orunzuvo\\._tcp;local;.*;53317;.*\"fp=$fp\"" "$out/browse"
}
check "DNS-SD lists it after the wake" wait_until --every 0.5 20 "DNS-SD to list $name" browse_finds
check "zuvo still runs" kill -0 "$zuvo_pid"

kill -TERM "$zuvo_pid" "$xvfb_pid" 2>/dev/null
wait "$zuvo_pid" "$xvfb_pid" 2>/dev/null
if [ $failures -ne 0 ]; then
  for f in logind.log logind.err zuvo.err send.out send.err browse; do echo "--- $f"; cat "$out/$f" 2>/dev/null; done
fi
echo "$failures failure(s)"
[ $failures -eq 0 ]
