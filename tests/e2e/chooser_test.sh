#!/usr/bin/env bash
# "Send files…" and "Send a folder…" on the home screen, clicked in the real window: zuvo under
# Xvfb and openbox on a test host, with a session bus of its own (no service is started on demand).
#   1. With the desktop portal's file chooser (a stand-in, desktop_doubles.py portal): each button
#      asks it for what it should (several files; one folder) and the send screen follows with what
#      was chosen. Ctrl+O asks for files too; while that chooser is open the window's loop runs,
#      and a cancelled chooser leaves the home screen as it was. The status icon's menu (through a
#      stand-in for the watcher) has "Send a folder…" too.
#   2. With no portal on the bus: Qt's own dialog opens; a path typed into it is sent.
# With ZUVO_SCREENSHOT_DIR set, the shots of the window are kept there.
#   chooser_test.sh ZUVO
set -uo pipefail
PS4='+ ${SECONDS}s '

zuvo=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
source "$here/desktop_session.sh"
desktop_need import convert compare
e2e_start
source "$here/checks.sh"

e2e_bridge zbrc
e2e_host zuvo-ch zbrc 10.231.11.10/24
out="$E2E_DIR/out"
home="$E2E_DIR/zuvo-ch/home"
portal_log="$out/portal.log"
watcher_log="$out/watcher.log"
doubles=("/usr/bin/python3" "$here/desktop_doubles.py")
mkdir -p "$out"
touch "$portal_log" "$watcher_log"

# --- the desktop session, on a bus that starts no service on demand
cat > "$out/bus.conf" <<EOF
<busconfig>
  <type>session</type>
  <listen>unix:path=$E2E_DIR/zuvo-ch/bus</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF
start_desktop zuvo-ch "$out/bus.conf" || exit 1
bg_desktop "$out/doubles.out" "$out/doubles.err" "${doubles[@]}" serve "$out/notify.log" "$watcher_log"
wait_for "$out/doubles.out" '^ready$' 15 || { cat "$out/doubles.err"; exit 1; }
bg_desktop "$out/portal.out" "$out/portal.err" "${doubles[@]}" portal "$portal_log"
portal_pid=$!
wait_for "$out/portal.out" '^ready$' 15 || { cat "$out/portal.err"; exit 1; }

# --- what the user picks: names with a space and a non-ASCII letter, and a folder of one file
mkdir -p "$home/Pictures" "$home/Trip 2024"
printf 'sand\n' > "$home/Pictures/beach day.jpg"
printf 'notes\n' > "$home/Pictures/notes é.txt"
printf 'plan\n' > "$home/Trip 2024/plan.txt"
uri() { /usr/bin/python3 -c 'import pathlib,sys; print(pathlib.Path(sys.argv[1]).as_uri())' "$1"; }
mkdir -p "$home/.config/Zuvo"
printf '[General]\nonboarding_seen_v1=true\n' > "$home/.config/Zuvo/Zuvo.conf"

# --- helpers
err="$out/zuvo.err"
answer() { # answer RESPONSE [URI...]: the user's answer in the portal's chooser
  local response=$1; shift
  local list="[" u
  for u in "$@"; do list+="'$u',"; done
  list="${list%,}]"
  on_desktop gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.zuvo.test.Portal.Answer "$response" "@as $list" >/dev/null
}
# opened N KEY=VALUE...: the Nth logged OpenFile call has these (JSON-valued) fields and options.
opened() {
  local n=$1; shift
  wait_until 20 "OpenFile call $n in the portal's log" lines_reach "$portal_log" "$n"
  /usr/bin/python3 - "$portal_log" "$n" "$@" <<'EOF'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
n = int(sys.argv[2])
if len(lines) < n:
    sys.exit(f"only {len(lines)} OpenFile call(s)")
call = json.loads(lines[n - 1])
fields = dict(call["options"], title=call["title"], parent_window=call["parent_window"])
for pair in sys.argv[3:]:
    key, want = pair.split("=", 1)
    if want == "*":
        ok = bool(fields.get(key))
    elif want.startswith("^"):
        ok = str(fields.get(key, "")).startswith(want[1:])
    else:
        ok = fields.get(key) == json.loads(want)
    if not ok:
        sys.exit(f"{key}: {fields.get(key)!r} in {call}")
EOF
}
lines_reach() { [ "$(wc -l < "$1")" -ge "$2" ]; } # lines_reach FILE N
drawn() { grep -c '^\[share_intake\] send screen drawn' "$err"; }
drawn_at_least() { [ "$(drawn)" -ge "$1" ]; }
# drawn_reaches N COUNT: the Nth send screen is drawn, with COUNT file(s).
drawn_reaches() {
  wait_until 20 "send screen $1 to be drawn" drawn_at_least "$1" || return 1
  [ "$(drawn)" -eq "$1" ] && grep '^\[share_intake\] send screen drawn' "$err" | sed -n "$1p" | grep -q " with $2 file(s)$"
}
outcomes() { grep -E '^\[file_chooser\] (portal|Qt.s dialog): ' "$err"; }
outcomes_reach() { [ "$(outcomes | wc -l)" -ge "$1" ]; }
# logged N PATTERN: the chooser's Nth outcome line matches.
logged() {
  wait_until 20 "the chooser's outcome line $1" outcomes_reach "$1" || return 1
  outcomes | sed -n "$1p" | grep -qE "$2"
}
shot() { # shot NAME: the window as it is drawn, in $out/NAME.png
  on_desktop xdotool mousemove 1270 790 # no hover on a button
  on_desktop import -window "$wid" "$out/$1.png" 2>/dev/null
}
# home_again NAME: waits for the home screen as first drawn (after a send screen or a chooser).
home_again() { wait_until --every 0.2 40 "the home screen as first drawn ($1)" looks_like_home "$1"; }
looks_like_home() { shot "$1" && on_desktop compare -metric AE "$out/home.png" "$out/$1.png" null: 2>/dev/null; }
click() { on_desktop xdotool mousemove --window "$wid" "$1" "$2" click 1; }
key() { on_desktop xdotool windowactivate --sync "$wid" key "$1"; }

# --- 1. with the portal
bg_desktop "$out/zuvo.out" "$err" "$zuvo"
zuvo_pid=$!
wait_for "$err" '^\[startup\] device: ' 15 || exit 1
wid=$(on_desktop timeout 20 xdotool search --sync --onlyvisible --name '^Zuvo$' 2>/dev/null | head -n1)
[ -n "$wid" ] || { echo "no window"; cat "$err"; exit 1; }
buttons=()
# Send files…, Send a folder…, Send text.
footer_buttons() {
  shot home && mapfile -t buttons < <(on_desktop convert "$out/home.png" ppm:- | /usr/bin/python3 "$here/footer_buttons.py")
  [ ${#buttons[@]} -eq 3 ]
}
wait_until --every 0.2 40 "the home screen's three footer buttons" footer_buttons
check "the home screen's footer shows three buttons" test ${#buttons[@]} -eq 3
[ ${#buttons[@]} -eq 3 ] || { cat "$err"; exit 1; }
files_button=${buttons[0]} folder_button=${buttons[1]}
echo "Send files… at $files_button, Send a folder… at $folder_button"

answer 0 "$(uri "$home/Pictures/beach day.jpg")" "$(uri "$home/Pictures/notes é.txt")"
click $files_button
check "Send files… asks the portal for several files, for its window" \
  opened 1 title='"Send files"' multiple=true handle_token='*' parent_window='^x11:'
check "Send files… asks for no folder" opened 1 directory=null
check "the two chosen files are on the send screen" drawn_reaches 1 2
check "the chooser logs what was chosen" logged 1 '^\[file_chooser\] portal: 2 chosen$'
key Escape
check "Escape leads back to the home screen" home_again back1

answer 0 "$(uri "$home/Trip 2024")"
click $folder_button
check "Send a folder… asks the portal for one folder" opened 2 title='"Send a folder"' directory=true multiple=null
check "the chosen folder is on the send screen" drawn_reaches 2 1
key Escape
check "Escape leads back to the home screen again" home_again back2

# Ctrl+O, and a chooser the user keeps open, then cancels.
key ctrl+o
check "Ctrl+O asks the portal for several files" opened 3 title='"Send files"' multiple=true
bg_desktop "$out/second.out" "$out/second.err" "$zuvo"
second_pid=$!
wait "$second_pid"
check "while the chooser is open, the window's loop answers a second start" \
  grep -q '^\[share_host\] handed over to the running instance$' "$out/second.err"
answer 1
check "the cancelled chooser is logged" logged 3 '^\[file_chooser\] portal: nothing chosen$'
check "a cancelled chooser leaves the home screen as it was" home_again cancelled
check "and opens no send screen" test "$(drawn)" -eq 2

check "zuvo registers a status icon" wait_for "$watcher_log" '"RegisterStatusNotifierItem"' 20
answer 0 "$(uri "$home/Trip 2024")"
check "the status icon's menu has Send a folder…" menu_click 'Send a folder…'
check "which asks the portal for one folder" opened 4 title='"Send a folder"' directory=true
check "and the chosen folder is on the send screen" drawn_reaches 3 1
key Escape
check "Escape leads back to the home screen once more" home_again back3

# --- 2. without a portal
kill "$portal_pid"
wait "$portal_pid" 2>/dev/null
portal_unowned() {
  on_desktop gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop | grep -q false
}
portal_gone() { wait_until 15 "the portal's name to have no owner" portal_unowned; }
check "the portal has left the bus" portal_gone
click $files_button
dialog=$(on_desktop timeout 20 xdotool search --sync --onlyvisible --name '^Send files$' 2>/dev/null | head -n1)
check "with no portal, Send files… opens Qt's dialog" test -n "$dialog"
check "the portal's absence is logged" grep -qE '^\[file_chooser\] no portal: ' "$err"
if [ -n "$dialog" ]; then
  on_desktop xdotool mousemove 1270 790
  on_desktop import -window "$dialog" "$out/qt_dialog.png" 2>/dev/null
  on_desktop xdotool windowactivate --sync "$dialog"
  on_desktop xdotool type --delay 20 "$home/Pictures/beach day.jpg"
  on_desktop xdotool key Return
fi
check "the file typed into it is on the send screen" drawn_reaches 4 1
check "Qt's dialog logs what was chosen" logged 5 "^\[file_chooser\] Qt's dialog: 1 chosen$"
shot send_from_dialog
check "zuvo still runs at the end" kill -0 "$zuvo_pid"
kill -TERM "$zuvo_pid" 2>/dev/null
wait "$zuvo_pid" 2>/dev/null

if [ -n "${ZUVO_SCREENSHOT_DIR:-}" ]; then
  mkdir -p "$ZUVO_SCREENSHOT_DIR"
  for f in "$out"/*.png; do cp "$f" "$ZUVO_SCREENSHOT_DIR/chooser_$(basename "$f")"; done
fi
if [ $failures -ne 0 ]; then
  for f in zuvo.err portal.log portal.err watcher.log doubles.err menu.layout second.err openbox.err; do echo "--- $f"; cat "$out/$f" 2>/dev/null; done
fi
echo "$failures failure(s)"
[ $failures -eq 0 ]
