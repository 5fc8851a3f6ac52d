#!/usr/bin/env bash
# zuvo in a desktop session on a test host: Xvfb, openbox, a session bus of its own and stand-ins
# for the notification server and the status icon watcher (desktop_doubles.py). Another host
# sends with zuvo-cli.
#   1. `zuvo --hidden` shows no window, listens, is listed by DNS-SD and registers a status icon.
#      An offer comes as a notification with Accept and Decline; accepting it there saves the
#      file without showing the window, and a "Received 1 file from ..." notification follows.
#   2. Started again with the sender trusted: the window shows; closing it hides it while zuvo
#      keeps answering and stays listed; the trusted sender's files are saved with no offer.
#   desktop_test.sh ZUVO ZUVO_CLI
set -uo pipefail
PS4='+ ${SECONDS}s '

zuvo=$(readlink -f "$1")
cli=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
source "$here/desktop_session.sh"
desktop_need avahi-browse
e2e_start
source "$here/checks.sh"

e2e_bridge zbrd
e2e_host zuvo-dt zbrd 10.231.9.10/24
e2e_host zuvo-sd zbrd 10.231.9.11/24
out="$E2E_DIR/out"
home="$E2E_DIR/zuvo-dt/home"
shome="$E2E_DIR/zuvo-sd/home"
notify_log="$out/notify.log"
watcher_log="$out/watcher.log"
doubles=("/usr/bin/python3" "$here/desktop_doubles.py")
mkdir -p "$out"
touch "$notify_log" "$watcher_log"

# --- the desktop session
start_desktop zuvo-dt || exit 1
bg_desktop "$out/doubles.out" "$out/doubles.err" "${doubles[@]}" serve "$notify_log" "$watcher_log"
wait_for "$out/doubles.out" '^ready$' 15 || { cat "$out/doubles.err"; exit 1; }

# --- the sender, and the files it sends
e2e_on zuvo-sd "$cli" id > "$out/sender.id" 2>&1
sender=$(sed -n 's/^name: //p' "$out/sender.id")
sender_full=$(sed -n 's/^full fingerprint: //p' "$out/sender.id")
[[ "$sender_full" =~ ^[0-9a-f]{64}$ ]] || { echo "no sender identity:"; cat "$out/sender.id"; exit 1; }
echo "the sender is \"$sender\" ($sender_full)"
printf 'notes from the meeting\n' > "$shome/notes.txt"
head -c 300000 /dev/urandom > "$shome/pic.jpg"
head -c 5000 /dev/urandom | base64 > "$shome/minutes.md"

# A user past the first-run page.
mkdir -p "$home/.config/Zuvo"
printf '[General]\nonboarding_seen_v1=true\n' > "$home/.config/Zuvo/Zuvo.conf"

# --- helpers
start_zuvo() { # start_zuvo RUN [ARG...]: zuvo in the session, its stderr in $out/RUN.err
  local run=$1; shift
  bg_desktop "$out/$run.out" "$out/$run.err" "$zuvo" "$@"
  zuvo_pid=$!
  wait_for "$out/$run.err" '^\[startup\] device: ' 15 || return 1
  name=$(sed -nE 's/^\[startup\] device: (.*) \(([0-9a-f]{8})\)$/\1/p' "$out/$run.err" | head -n1)
  fp=$(sed -nE 's/^\[startup\] device: (.*) \(([0-9a-f]{8})\)$/\2/p' "$out/$run.err" | head -n1)
  echo "zuvo runs as \"$name\" ($fp), $run"
}
stop_zuvo() { kill -TERM "$zuvo_pid" 2>/dev/null; wait "$zuvo_pid" 2>/dev/null; }
visible_windows() { on_desktop xdotool search --onlyvisible --name '^Zuvo$' 2>/dev/null; }
window_shows() { on_desktop timeout 20 xdotool search --sync --onlyvisible --name '^Zuvo$' >/dev/null 2>&1; }
no_window_shows() { [ -z "$(visible_windows)" ]; }
window_goes() { wait_until 15 "no visible Zuvo window" no_window_shows; }

# A scan may miss a host whose answer came late under load: a few tries, while zuvo runs.
scan_finds() {
  e2e_on zuvo-sd "$cli" scan > "$out/scan" 2> "$out/scan.err"
  grep -qE "^$name	$fp	10\\.231\\.9\\.10	linux$" "$out/scan"
}
answers_scan() { wait_until --every 0.5 --while-alive "$zuvo_pid" 20 "a scan that finds $name" scan_finds; }
browse_finds() {
  e2e_on zuvo-sd timeout 5 avahi-browse -rtp _orunzuvo._tcp > "$out/browse" 2>/dev/null
  grep -qE "^=;[^;]*;IPv4;$name;_orunzuvo\\._tcp;local;.*;53317;.*\"fp=$fp\"" "$out/browse"
}
dns_sd_lists() {
  : > "$out/browse"
  wait_until --every 0.5 --while-alive "$zuvo_pid" 20 "DNS-SD to list $name" browse_finds && return 0
  cat "$out/browse" >&2
  return 1
}

# notified VAR ARGS...: waits up to 45 s, while zuvo runs, for a logged Notify call that
# desktop_doubles.py find ARGS picks, and sets VAR to its id.
notified() {
  local var=$1; shift
  local id
  wait_until --while-alive "$zuvo_pid" 45 "a notification ($*)" _notify_found "$@" || return 1
  printf -v "$var" %s "$id"
}
_notify_found() { id=$("${doubles[@]}" find "$notify_log" "$@"); }
never_notified() { ! "${doubles[@]}" find "$notify_log" "$@" >/dev/null; }
invoke() { # invoke ID KEY: the user clicks the notification's action
  on_desktop gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.zuvo.test.Desktop.InvokeAction "$1" "$2" >/dev/null
}

# The registered item is a live StatusNotifierItem: it answers for its Status.
item_answers() {
  local service dest path
  service=$(sed -nE 's/.*"method": "RegisterStatusNotifierItem", "service": "([^"]*)", "sender": "([^"]*)".*/\1 \2/p' \
    "$watcher_log" | tail -n1)
  [ -n "$service" ] || return 1
  set -- $service
  if [[ "$1" == /* ]]; then dest=$2 path=$1; else dest=$1 path=/StatusNotifierItem; fi
  on_desktop gdbus call --session --dest "$dest" --object-path "$path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Status > "$out/item.status"
}

# --- 1. hidden, with an offer accepted from its notification
start_zuvo hidden --hidden || exit 1
check "it answers a hello on 53317" answers_scan
check "DNS-SD lists it" dns_sd_lists
check "it registers a status icon with the watcher" wait_for "$watcher_log" '"RegisterStatusNotifierItem"' 20
check "the status icon answers on the bus" item_answers
check "--hidden shows no window" no_window_shows

send1_start=$(date +%s.%N)
e2e_bg zuvo-sd "$out/send1.out" "$out/send1.err" timeout 60 "$cli" send "$shome/notes.txt" --to 10.231.9.10
send1_pid=$!
offer=
check "the offer comes as a notification named after the sender, with Accept, Decline and a default action" \
  notified offer --summary "$sender" --action accept=Accept --action decline=Decline --action default
# A figure, not a check: from the sender's start (its connect and handshake included) to the Notify.
if [ -n "$offer" ]; then
  /usr/bin/python3 -c 'import json,sys; t=[json.loads(l)["t"] for l in open(sys.argv[1]) if json.loads(l).get("id")==int(sys.argv[2])]; print("offer notified %.0f ms after the send started" % ((t[0]-float(sys.argv[3]))*1000))' "$notify_log" "$offer" "$send1_start" || true
fi
if [ -n "$offer" ]; then invoke "$offer" accept; else kill "$send1_pid"; fi
wait "$send1_pid"
check "accepting it there lets the send complete" test $? -eq 0
check "the text file lands in Downloads/Zuvo/Documents byte-identical" \
  cmp "$shome/notes.txt" "$home/Downloads/Zuvo/Documents/notes.txt"
received=
check "\"Received 1 file from $sender\" is notified, with Open folder" \
  notified received --summary "Received 1 file from $sender" --action "open-folder=Open folder"
check "the window stayed hidden" no_window_shows
check "zuvo still runs" kill -0 "$zuvo_pid"
stop_zuvo

# --- 2. the window closed, and a trusted sender
# The sender trusted, in place of any trusted devices the first run saved.
conf="$home/.config/Zuvo/Zuvo.conf"
awk '/^\[/ { skip = ($0 == "[trusted_devices]") } !skip' "$conf" > "$conf.new"
printf '[trusted_devices]\n1\\fingerprint=%s\n1\\name=%s\nsize=1\n' "$sender_full" "$sender" >> "$conf.new"
mv "$conf.new" "$conf"
start_zuvo window || exit 1
check "the window appears" window_shows
on_desktop wmctrl -F -c Zuvo
check "closing the window says it keeps receiving" wait_for "$out/window.err" '^\[app\] window closed; still receiving$' 20
check "the window is gone" window_goes
check "zuvo still runs after its window closed" kill -0 "$zuvo_pid"
check "it still answers a hello" answers_scan
check "DNS-SD still lists it" dns_sd_lists

before=$(wc -l < "$notify_log")
e2e_on zuvo-sd timeout 60 "$cli" send "$shome/pic.jpg" "$shome/minutes.md" --to 10.231.9.10 \
  > "$out/send2.out" 2> "$out/send2.err"
check "a trusted sender's send completes with nobody accepting" test $? -eq 0
check "its photo lands in Downloads/Zuvo/Photos byte-identical" cmp "$shome/pic.jpg" "$home/Downloads/Zuvo/Photos/pic.jpg"
check "its document lands in Downloads/Zuvo/Documents byte-identical" \
  cmp "$shome/minutes.md" "$home/Downloads/Zuvo/Documents/minutes.md"
check "\"Received 2 files from $sender\" is notified, with Open folder" \
  notified received --after "$before" --summary "Received 2 files from $sender" --action "open-folder=Open folder"
check "no offer was notified for it" never_notified --after "$before" --action accept
check "the window stayed closed" no_window_shows

# The entry that starts zuvo at login, when the app has written one.
entry="$home/.config/autostart/zuvo.desktop"
if [ -e "$entry" ]; then
  check "the autostart entry is valid" desktop-file-validate "$entry"
  check "the autostart entry starts zuvo hidden" grep -qE '^Exec=.* --hidden$' "$entry"
fi
check "zuvo still runs at the end" kill -0 "$zuvo_pid"
stop_zuvo

if [ $failures -ne 0 ]; then
  for f in notify.log watcher.log hidden.err window.err send1.out send1.err send2.out send2.err scan.err doubles.err \
    openbox.err; do
    echo "--- $f"; cat "$out/$f" 2>/dev/null
  done
fi
echo "$failures failure(s)"
[ $failures -eq 0 ]
