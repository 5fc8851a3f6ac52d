#!/usr/bin/env bash
# Texts in the real window, with real clicks: zuvo under Xvfb and openbox on a test host, with a
# session bus of its own and the notification double (desktop_doubles.py); another host sends
# with zuvo-cli send --text.
#   1. For each text of a table, the offer dialog shows it in its box; Accept opens the text
#      view, whose Copy puts the text on the clipboard exactly as it came (read back with
#      xclip), and which has Open only for a single http or https link.
#   2. With the window closed, the offer is accepted from its notification and "Text from
#      SENDER" is notified with Copy; that Copy puts the text on the clipboard.
#   3. A receiver that takes no texts (zuvo-cli receive --without-text) gets the file
#      "Text from NAME.txt" holding the text byte for byte.
# With ZUVO_SCREENSHOT_DIR set, the shots of the dialog and the view are kept there.
#   text_test.sh ZUVO ZUVO_CLI
set -uo pipefail
PS4='+ ${SECONDS}s '

zuvo=$(readlink -f "$1")
cli=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
source "$here/desktop_session.sh"
desktop_need import convert xclip
e2e_start
source "$here/checks.sh"

e2e_bridge zbtx
E2E_DAEMONS=0 e2e_host zuvo-tx zbtx 10.231.29.10/24
E2E_DAEMONS=0 e2e_host zuvo-tb zbtx 10.231.29.20/24
out="$E2E_DIR/out"
home="$E2E_DIR/zuvo-tx/home"
bhome="$E2E_DIR/zuvo-tb/home"
notify_log="$out/notify.log"
doubles=("/usr/bin/python3" "$here/desktop_doubles.py")
mkdir -p "$out" "$home/.config/Zuvo"
touch "$notify_log"
printf '[General]\nonboarding_seen_v1=true\n' > "$home/.config/Zuvo/Zuvo.conf"

e2e_on zuvo-tb "$cli" id > "$out/b.id" 2>&1
sender=$(sed -n 's/^name: //p' "$out/b.id")
[ -n "$sender" ] || { cat "$out/b.id"; exit 1; }

# --- the desktop session
start_desktop zuvo-tx || exit 1
bg_desktop "$out/doubles.out" "$out/doubles.err" "${doubles[@]}" serve "$notify_log" "$out/watcher.log"
wait_for "$out/doubles.out" '^ready$' 15 || { cat "$out/doubles.err"; exit 1; }

err="$out/zuvo.err"
bg_desktop "$out/zuvo.out" "$err" "$zuvo"
zuvo_pid=$!
wait_for "$err" '^\[startup\] device: ' 15 || exit 1
wid=$(on_desktop timeout 20 xdotool search --sync --onlyvisible --name '^Zuvo$' 2>/dev/null | head -n1)
[ -n "$wid" ] || { cat "$err"; exit 1; }

# --- helpers
shot() { # shot NAME WINDOW: the window as it is drawn, in $out/NAME.png
  on_desktop xdotool mousemove 1270 790 # no hover on a button
  on_desktop import -window "$2" "$out/$1.png" 2>/dev/null
}
# read_shot NAME: text_shots.py's reading of $out/NAME.png into filled, outlined (an array), box
read_shot() {
  local kind x y
  filled= outlined=() box=0
  while read -r kind x y; do
    case $kind in
      filled) filled="$x $y" ;;
      outlined) outlined+=("$x $y") ;;
      box) box=$x ;;
    esac
  done < <(on_desktop convert "$out/$1.png" ppm:- | /usr/bin/python3 "$here/text_shots.py")
}
click() { on_desktop xdotool mousemove --window "$1" $2 click 1; }
# The offer's dialog: a visible window of zuvo's besides its main window.
dialog=
dialog_shows() {
  dialog=$(on_desktop xdotool search --onlyvisible --name '^Zuvo$' 2>/dev/null | grep -vx "$wid" | head -n1)
  [ -n "$dialog" ]
}
dialog_gone() { ! dialog_shows; }
no_window_shows() { [ -z "$(on_desktop xdotool search --onlyvisible --name '^Zuvo$' 2>/dev/null)" ]; }
# An offer drawn whole: its text box holds ink, Accept is filled and Reject is beside it.
dialog_drawn() { shot "$1" "$dialog" && read_shot "$1" && [ -n "$filled" ] && [ "$box" -gt 0 ] && [ ${#outlined[@]} -eq 1 ]; }
# A dialog that has just appeared takes no click for a moment: Accept again until it goes.
accept_once() { click "$dialog" "$filled" && wait_until 1 "the dialog to close" dialog_gone 2>/dev/null; }
# The text view: a box with the text, Copy filled at the foot, and what is beside it.
view_drawn() { shot "$1" "$wid" && read_shot "$1" && [ -n "$filled" ] && [ "$box" -gt 0 ]; }
home_again() { shot home "$wid" && read_shot home && [ "$box" -eq 0 ]; }
clipboard_holds() { # clipboard_holds FILE: the clipboard as xclip reads it is FILE byte for byte
  on_desktop timeout 5 xclip -o -selection clipboard > "$out/clipboard" 2>/dev/null && cmp -s "$1" "$out/clipboard"
}
not_on_clipboard() { ! clipboard_holds "$1"; }
notified() { # notified VAR ARGS...: desktop_test.sh's wait for a logged Notify call
  local var=$1; shift
  local id
  wait_until --while-alive "$zuvo_pid" 45 "a notification ($*)" _notify_found "$@" || return 1
  printf -v "$var" %s "$id"
}
_notify_found() { id=$("${doubles[@]}" find "$notify_log" "$@"); }
invoke() { # invoke ID KEY: the user clicks the notification's action
  on_desktop gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.zuvo.test.Desktop.InvokeAction "$1" "$2" >/dev/null
}
keep_shots() {
  [ -n "${ZUVO_SCREENSHOT_DIR:-}" ] || return 0
  mkdir -p "$ZUVO_SCREENSHOT_DIR"
  for f in "$out"/*.png; do [ -e "$f" ] && cp "$f" "$ZUVO_SCREENSHOT_DIR/text_$(basename "$f")"; done
}

# --- 1. the table: NAME, whether Open is offered, the text
names=(lines link javascript control)
opens=(no yes no no)
texts=(
  $'Wi-Fi: studio-5G\npassword: north entrance 6\n\n  indented line\ttab'
  'https://example.org/events/2024/open-studio?day=sat'
  'javascript:alert(document.cookie)'
  $'https://example.org/\x07bell'
)
for i in "${!names[@]}"; do
  case_name=${names[$i]}
  printf '%s' "${texts[$i]}" > "$out/$case_name.txt"
  e2e_bg zuvo-tb "$out/send-$case_name.out" "$out/send-$case_name.err" \
    timeout 60 "$cli" send --text "${texts[$i]}" --to 10.231.29.10
  send_pid=$!
  check "$case_name: the offer's dialog appears" wait_until 30 "the offer's dialog" dialog_shows
  check "$case_name: it shows the text in its box, with Accept and Reject" \
    wait_until --every 0.2 15 "the dialog drawn" dialog_drawn "dialog-$case_name"
  if [ -n "$filled" ]; then
    check "$case_name: Accept closes the dialog" wait_until --every 0.2 15 "Accept to take" accept_once
  fi
  wait "$send_pid"
  check "$case_name: the send completes" test $? -eq 0
  check "$case_name: the text view shows the text with Copy" wait_until --every 0.2 20 "the text view" view_drawn "view-$case_name"
  if [ "${opens[$i]}" = yes ]; then
    check "$case_name: Open is beside Copy" test ${#outlined[@]} -eq 1
  else
    check "$case_name: there is no Open" test ${#outlined[@]} -eq 0
  fi
  if [ -n "$filled" ]; then
    click "$wid" "$filled"
    check "$case_name: Copy puts the text on the clipboard exactly" \
      wait_until --every 0.2 10 "the clipboard to hold the text" clipboard_holds "$out/$case_name.txt"
  fi
  click "$wid" "30 25" # the back arrow
  check "$case_name: back goes home" wait_until --every 0.2 10 "the home screen" home_again
done

# --- 2. the window closed: the offer and the text come as notifications
on_desktop wmctrl -F -c Zuvo
check "closing the window says it keeps receiving" wait_for "$err" '^\[app\] window closed; still receiving$' 20
hidden_text=$'from the notification\nsecond line'
printf '%s' "$hidden_text" > "$out/hidden.txt"
before=$(wc -l < "$notify_log")
e2e_bg zuvo-tb "$out/send-hidden.out" "$out/send-hidden.err" timeout 60 "$cli" send --text "$hidden_text" --to 10.231.29.10
send_pid=$!
offer=
check "the offer is notified with Accept" notified offer --after "$before" --summary "$sender" --action accept=Accept
[ -n "$offer" ] && invoke "$offer" accept
wait "$send_pid"
check "accepted there, the send completes" test $? -eq 0
notice=
check "\"Text from $sender\" is notified, with Copy" \
  notified notice --after "$before" --summary "Text from $sender" --action copy=Copy
check "the clipboard does not hold it before Copy" not_on_clipboard "$out/hidden.txt"
if [ -n "$notice" ]; then
  invoke "$notice" copy
  check "the notification's Copy puts the text on the clipboard" \
    wait_until --every 0.2 10 "the clipboard to hold the text" clipboard_holds "$out/hidden.txt"
fi
check "the window stayed hidden" no_window_shows
check "zuvo still runs" kill -0 "$zuvo_pid"

# --- 3. a receiver that takes no texts gets a file
e2e_on zuvo-tx "$cli" id > "$out/a.id" 2>&1
a_name=$(sed -n 's/^name: //p' "$out/a.id")
e2e_bg zuvo-tb "$out/old.out" "$out/old.err" "$cli" receive --without-text --accept-all --once --no-announce
old_pid=$!
old_listens() { e2e_on zuvo-tb ss -Hltn 'sport = :53317' | grep -q LISTEN; }
wait_until 15 "the old receiver to listen" old_listens || cat "$out/old.err"
old_text=$'for a receiver without texts\n'"été — café"$'\n'
printf '%s' "$old_text" > "$out/old.txt"
e2e_on zuvo-tx timeout 60 "$cli" send --text - --to 10.231.29.20 < "$out/old.txt" > "$out/send-old.out" 2> "$out/send-old.err"
check "the text goes to the receiver without texts" test $? -eq 0
wait_until 15 "the old receiver to end" has_ended "$old_pid"
wait "$old_pid" 2>/dev/null
found=$(find "$bhome/Downloads" -name "Text from $a_name.txt" 2>/dev/null | head -n1)
check "it arrives as \"Text from $a_name.txt\"" test -n "$found"
check "holding the text byte for byte" cmp "$out/old.txt" "$found"

kill -TERM "$zuvo_pid" 2>/dev/null
wait_until 15 "zuvo to end" has_ended "$zuvo_pid"
wait "$zuvo_pid" 2>/dev/null
keep_shots
if [ $failures -ne 0 ]; then
  for f in zuvo.err notify.log old.out old.err send-old.err doubles.err openbox.err; do
    echo "--- $f"; cat "$out/$f" 2>/dev/null
  done
  for f in "$out"/send-*.err; do echo "--- $(basename "$f")"; cat "$f"; done
fi
echo "$failures failure(s)"
[ $failures -eq 0 ]
