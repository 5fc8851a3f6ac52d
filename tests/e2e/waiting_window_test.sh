#!/usr/bin/env bash
# A send that waits for its device, in the real window with real clicks: zuvo under Xvfb and
# openbox on host A, with a session bus of its own and the status icon's watcher double; host B
# receives with zuvo-cli receive --accept-from A's full fingerprint, both found by DNS-SD.
#   1. A first file shared with zuvo-share goes to B, listed on the send screen; B is remembered.
#      B's receiver ends; a second file's send screen lists B dimmed ("Not here now"); "Send when
#      B is back" waits, and Recent shows "Waiting for B" with Cancel. Quit from the status icon's
#      menu (no question: nothing runs) and a new start keep it in Recent. B receives again: the
#      file arrives byte-identical with no click, and Recent's row is a sent one.
#   2. Cancel on such a row removes it, and B back again receives nothing of it (a later send to
#      B arrives alone).
# With ZUVO_SCREENSHOT_DIR set, the shots of the window are kept there.
#   waiting_window_test.sh ZUVO ZUVO_CLI ZUVO_SHARE
set -uo pipefail
PS4='+ ${SECONDS}s '

zuvo=$(readlink -f "$1")
cli=$(readlink -f "$2")
share=$(readlink -f "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
source "$here/desktop_session.sh"
desktop_need import convert
e2e_start
source "$here/checks.sh"

e2e_bridge zbwt
e2e_host zuvo-wa zbwt 10.231.30.10/24 # the window
e2e_host zuvo-wb zbwt 10.231.30.20/24 # the receiver that goes away
out="$E2E_DIR/out"
home="$E2E_DIR/zuvo-wa/home"
data="$home/.local/share/Zuvo/Zuvo"
watcher_log="$out/watcher.log"
doubles=("/usr/bin/python3" "$here/desktop_doubles.py")
mkdir -p "$out" "$home/.config/Zuvo" "$home/picked"
touch "$watcher_log"
printf '[General]\nonboarding_seen_v1=true\n' > "$home/.config/Zuvo/Zuvo.conf"
pids=()
cleanup() {
  { kill -9 "${pids[@]}"; wait "${pids[@]}"; } 2>/dev/null
  e2e_cleanup
}
trap cleanup EXIT

for name in first waited cancelled after; do head -c 2M /dev/urandom > "$home/picked/$name.bin"; done
e2e_on zuvo-wa "$cli" id > "$out/a.id" 2>&1
a_full=$(sed -n 's/^full fingerprint: //p' "$out/a.id")
e2e_on zuvo-wb "$cli" id > "$out/b.id" 2>&1
b_fp=$(sed -n 's/^fingerprint: //p' "$out/b.id")
b_full=$(sed -n 's/^full fingerprint: //p' "$out/b.id")
[[ "$a_full" =~ ^[0-9a-f]{64}$ && "$b_full" =~ ^[0-9a-f]{64}$ ]] || { cat "$out/a.id" "$out/b.id"; exit 1; }

# --- the desktop session
start_desktop zuvo-wa || exit 1
bg_desktop "$out/doubles.out" "$out/doubles.err" "${doubles[@]}" serve "$out/notify.log" "$watcher_log"
pids+=($!)
wait_for "$out/doubles.out" '^ready$' 15 || { cat "$out/doubles.err"; exit 1; }

# --- helpers
err=
start_zuvo() { # start_zuvo N: zuvo's Nth start, its window in $wid
  err="$out/zuvo$1.err"
  drawn=0
  bg_desktop "$out/zuvo$1.out" "$err" "$zuvo"
  zuvo_pid=$!
  pids+=("$zuvo_pid")
  wait_for "$err" '^\[startup\] device: ' 15 || return 1
  wid=$(on_desktop timeout 20 xdotool search --sync --onlyvisible --name '^Zuvo$' 2>/dev/null | head -n1)
  [ -n "$wid" ]
}
receiver=
start_b() { # start_b N: B's Nth receiver, taking A's batches without asking
  e2e_bg zuvo-wb "$out/b$1.out" "$out/b$1.err" "$cli" receive --accept-from "$a_full"
  receiver=$!
  pids+=("$receiver")
  wait_for "$out/b$1.out" '^listening as' 15
}
stop_b() {
  kill -TERM "$receiver" 2>/dev/null
  wait_until 15 "B's receiver to end" has_ended "$receiver"
  wait "$receiver" 2>/dev/null
}
shot() { # shot NAME: the window as it is drawn, in $out/NAME.png
  on_desktop xdotool mousemove 1270 790 # no hover on a button
  on_desktop import -window "$wid" "$out/$1.png" 2>/dev/null
}
click() { on_desktop xdotool mousemove --window "$wid" $1 click 1; }
at= # what the last reading found: "X Y"
# last_row KIND NAME: the send screen's last row is a listed device (ink) or one not here (muted).
last_row() {
  local kind x y
  shot "$2" || return 1
  read -r kind x y < <(on_desktop convert "$out/$2.png" ppm:- | /usr/bin/python3 "$here/row_shots.py" last)
  [ "$kind" = "$1" ] && at="$x $y"
}
# filled NAME: the lowest filled button (Send, Done) is drawn; at is its centre.
filled() {
  local kind x y
  shot "$1" || return 1
  at=
  while read -r kind x y; do [ "$kind" = filled ] && at="$x $y"; done \
    < <(on_desktop convert "$out/$1.png" ppm:- | /usr/bin/python3 "$here/text_shots.py")
  [ -n "$at" ]
}
# row_button NAME: a row of Recent has a button at its end (Cancel on a waiting batch).
row_button() {
  shot "$1" || return 1
  at=$(on_desktop convert "$out/$1.png" ppm:- | /usr/bin/python3 "$here/row_shots.py" button) && [ -n "$at" ]
}
no_row_button() { ! row_button "$1"; }
drawn=0
share_file() { # share_file NAME: zuvo-share opens the send screen with one file
  e2e_on zuvo-wa bash -c 'cd "$HOME/picked" && exec "$1" "$2"' share "$share" "$1.bin" 2> "$out/share-$1.err" ||
    { cat "$out/share-$1.err"; return 1; }
  drawn=$((drawn + 1))
  wait_until 20 "send screen $drawn" screens_drawn "$drawn"
}
screens_drawn() { [ "$(grep -c '^\[share_intake\] send screen drawn with 1 file(s)$' "$err")" -ge "$1" ]; }
# state_reached STATE N: the Nth line of a batch to B reaching STATE is in this start's log.
state_reached() { [ "$(grep -c "^\[transfer\] batch to $b_fp: $1\$" "$err")" -ge "$2" ]; }
count_state() { grep -c "^\[transfer\] batch to $b_fp: $1\$" "$err"; }
saved_file() { sed -nE "s|^saved (.*/$1)\$|\1|p" "$out"/b*.out | tail -n1; }
# choose NAME: the row at $at clicked until the send button below is enabled (filled); at is then
# that button's centre.
clicks=0
choose() {
  local row=$at
  clicks=0
  wait_until --every 0.2 10 "the send button to be enabled" _choose_once "$row" "$1-chosen" || return 1
  echo "chosen after $clicks click(s)"
}
_choose_once() {
  clicks=$((clicks + 1))
  click "$1"
  wait_until --every 0.2 1 "the send button" filled "$2" 2>/dev/null
}
# send_listed NAME: shared, sent to B as listed, and completed.
send_listed() {
  local done_before
  done_before=$(count_state completed)
  share_file "$1" || return 1
  wait_until --every 0.2 30 "B listed on the send screen" last_row ink "send-$1" || return 1
  choose "send-$1" || return 1
  click "$at"
  wait_until 30 "the batch to complete" state_reached completed $((done_before + 1)) || return 1
  wait_until --every 0.2 10 "Done" filled "sent-$1" && click "$at"
}
# send_when_back NAME: shared, B chosen while not here, Send when B is back, then Done.
send_when_back() {
  local waiting_before
  waiting_before=$(count_state waiting)
  share_file "$1" || return 1
  wait_until --every 0.2 30 "B not here on the send screen" last_row muted "away-$1" || return 1
  choose "away-$1" || return 1
  click "$at"
  wait_until 10 "the batch to wait" state_reached waiting $((waiting_before + 1)) || return 1
  wait_until --every 0.2 10 "Done" filled "waiting-$1" && click "$at"
}
waits_in_file() { grep -q "\"fingerprint\":\"$b_full\"" "$data/waiting.json" && grep -q "/$1.bin\"" "$data/waiting.json"; }
nothing_waits() { [ "$(tr -d ' \n' < "$data/waiting.json")" = "[]" ]; }
# recent_first STATE: Recent's newest entry is a sent one to B in this state.
recent_first() {
  /usr/bin/python3 - "$data/recent.json" "$1" <<'EOF'
import json, sys
entries = json.load(open(sys.argv[1]))
first = entries[0] if entries else {}
sys.exit(0 if first.get("direction") == "sent" and first.get("state") == sys.argv[2] and first.get("files") == 1 else 1)
EOF
}
registered() { [ "$(grep -c '"RegisterStatusNotifierItem"' "$watcher_log")" -ge "$1" ]; }
keep_shots() {
  [ -n "${ZUVO_SCREENSHOT_DIR:-}" ] || return 0
  mkdir -p "$ZUVO_SCREENSHOT_DIR"
  for f in "$out"/*.png; do [ -e "$f" ] && cp "$f" "$ZUVO_SCREENSHOT_DIR/waiting_window_$(basename "$f")"; done
}
finish() {
  keep_shots
  if [ "$failures" -ne 0 ]; then
    for f in zuvo1.err zuvo2.err b1.out b1.err b2.out b2.err b3.out b3.err doubles.err openbox.err; do
      echo "--- $f"; cat "$out/$f" 2>/dev/null
    done
    echo "--- waiting.json"; cat "$data/waiting.json" 2>/dev/null; echo
  fi
  echo "$failures failure(s)"
  [ "$failures" -eq 0 ]
  exit
}

# --- 1. reached once, then away: the send waits, across a quit and a new start
check "zuvo starts and shows its window" start_zuvo 1
[ -n "${wid:-}" ] || finish
check "B receives" start_b 1
check "a first file goes to B, listed on the send screen" send_listed first
check "byte-identical" cmp -s "$home/picked/first.bin" "$(saved_file 'first\.bin')"
stop_b
check "with B's receiver gone, its send screen lists B as not here, and Send when B is back waits" \
  send_when_back waited
check "the waiting file holds the batch, by B's full key" waits_in_file waited
check "Recent shows the waiting batch with Cancel" wait_until --every 0.2 15 "Recent's waiting row" row_button home-waiting
check "the status icon is registered" wait_until 20 "the status icon" registered 1
check "Quit in the status icon's menu" menu_click Quit
check "ends zuvo without a question" wait_until 15 "zuvo to end" has_ended "$zuvo_pid"
check "said so" grep -q '^\[app\] quitting$' "$err"
check "the batch still waits in the file" waits_in_file waited

check "zuvo starts again" start_zuvo 2
check "the batch waits again" wait_until 10 "the batch to wait" state_reached waiting 1
check "Recent still shows it with Cancel" wait_until --every 0.2 15 "Recent's waiting row" row_button home-restarted
check "B receives again" start_b 2
check "the waiting batch goes by itself" wait_until 40 "the batch to complete" state_reached completed 1
wait_for "$out/b2.out" '^saved .*/waited\.bin$' 15 > /dev/null
check "byte-identical" cmp -s "$home/picked/waited.bin" "$(saved_file 'waited\.bin')"
check "nothing waits any more" nothing_waits
check "Recent's newest entry is a completed send" recent_first completed
check "and no row of Recent has Cancel" wait_until --every 0.2 15 "Recent without a waiting row" no_row_button home-delivered

# --- 2. Cancel on the waiting row: nothing goes when B is back
stop_b
check "another send waits for B" send_when_back cancelled
check "Recent shows it with Cancel" wait_until --every 0.2 15 "Recent's waiting row" row_button home-waiting2
[ -n "$at" ] && click "$at"
check "Cancel ends it" wait_until 10 "the batch to be cancelled" state_reached cancelled 1
check "Recent has no row with Cancel" wait_until --every 0.2 15 "Recent without a waiting row" no_row_button home-cancelled
check "the waiting file holds nothing" nothing_waits
check "Recent's newest entry is a cancelled send" recent_first cancelled
check "B receives a third time" start_b 3
check "a later file goes to B, listed again" send_listed after
check "byte-identical" cmp -s "$home/picked/after.bin" "$(saved_file 'after\.bin')"
check "B was offered nothing of the cancelled batch" bash -c '! grep -q "cancelled\.bin" "$1"' - "$out/b3.out"
check "zuvo still runs" kill -0 "$zuvo_pid"
menu_click Quit
wait_until 15 "zuvo to end" has_ended "$zuvo_pid"
stop_b
finish
