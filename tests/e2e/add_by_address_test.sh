#!/usr/bin/env bash
# "Add by address" in the real window, with real clicks: zuvo under Xvfb and openbox on a test
# host where DNS-SD reaches nothing (no avahi-daemon on either host) and the receiver listens on
# a port the scan does not probe. The address typed into the dialog is asked, the receiver's name
# and key fingerprint are shown, Add lists it on the home screen, and after a restart of zuvo it
# is listed again as remembered.
# With ZUVO_SCREENSHOT_DIR set, the shots of the window are kept there.
#   add_by_address_test.sh ZUVO ZUVO_CLI
set -uo pipefail
PS4='+ ${SECONDS}s '

zuvo=$(readlink -f "$1")
cli=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
source "$here/desktop_session.sh"
desktop_need import convert
e2e_start
source "$here/checks.sh"

e2e_bridge zbra
E2E_DAEMONS=0 e2e_host zuvo-ad zbra 10.231.14.10/24
E2E_DAEMONS=0 e2e_host zuvo-rc zbra 10.231.14.20/24
out="$E2E_DIR/out"
home="$E2E_DIR/zuvo-ad/home"
mkdir -p "$out" "$home/.config/Zuvo"
printf '[General]\nonboarding_seen_v1=true\n' > "$home/.config/Zuvo/Zuvo.conf"

# --- the receiver, on a port of its own: the window's scan of 53317 never finds it
e2e_on zuvo-rc "$cli" id > "$out/rc.id" 2>&1
rc_name=$(sed -n 's/^name: //p' "$out/rc.id")
rc_fp=$(sed -n 's/^fingerprint: //p' "$out/rc.id")
rc_full=$(sed -n 's/^full fingerprint: //p' "$out/rc.id")
[ -n "$rc_full" ] || { cat "$out/rc.id"; exit 1; }
e2e_bg zuvo-rc "$out/rc.out" "$out/rc.err" "$cli" receive --port 53400 --no-announce
rc_pid=$!
rc_listens() { e2e_on zuvo-rc ss -Hltn 'sport = :53400' | grep -q LISTEN; }
wait_until 15 "the receiver to listen" rc_listens || { cat "$out/rc.err"; exit 1; }

# --- the desktop session
cat > "$out/bus.conf" <<EOC
<busconfig>
  <type>session</type>
  <listen>unix:path=$E2E_DIR/zuvo-ad/bus</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOC
start_desktop zuvo-ad "$out/bus.conf" || exit 1

shot() { # shot NAME [WINDOW]: a window as it is drawn, in $out/NAME.png
  on_desktop xdotool mousemove 1270 790 # no hover on a button
  on_desktop import -window "${2:-$wid}" "$out/$1.png" 2>/dev/null
}
click() { on_desktop xdotool mousemove --window "$1" "$2" "$3" click 1; }
err=
start_zuvo() { # start_zuvo N: zuvo's Nth start, its window in $wid
  err="$out/zuvo$1.err"
  bg_desktop "$out/zuvo$1.out" "$err" "$zuvo"
  zuvo_pid=$!
  wait_for "$err" '^\[startup\] device: ' 15 || return 1
  wid=$(on_desktop timeout 20 xdotool search --sync --onlyvisible --name '^Zuvo$' 2>/dev/null | head -n1)
  [ -n "$wid" ]
}
stop_zuvo() {
  kill -TERM "$zuvo_pid" 2>/dev/null
  wait_until 15 "zuvo to end" has_ended "$zuvo_pid"
  wait "$zuvo_pid" 2>/dev/null
}
keep_shots() {
  [ -n "${ZUVO_SCREENSHOT_DIR:-}" ] || return 0
  mkdir -p "$ZUVO_SCREENSHOT_DIR"
  for f in "$out"/*.png; do [ -e "$f" ] && cp "$f" "$ZUVO_SCREENSHOT_DIR/add_by_address_$(basename "$f")"; done
}
buttons=()
nearby_buttons() { # the two buttons under "Nearby": Phone without Zuvo? and Add by address
  shot home && mapfile -t buttons < <(on_desktop convert "$out/home.png" ppm:- | /usr/bin/python3 "$here/footer_buttons.py" nearby)
  [ ${#buttons[@]} -eq 2 ]
}

# --- 1. add by address
check "zuvo starts and shows its window" start_zuvo 1
[ -n "${wid:-}" ] || { cat "$err"; exit 1; }
check "DNS-SD is unavailable here, said in one line" wait_for "$err" '^\[discovery\] DNS-SD is unavailable' 15
wait_until --every 0.2 40 "the buttons under Nearby" nearby_buttons
check "the home screen shows Phone without Zuvo? and Add by address" test ${#buttons[@]} -eq 2
[ ${#buttons[@]} -eq 2 ] || { keep_shots; cat "$err"; exit 1; }
echo "Add by address at ${buttons[1]}"
click "$wid" ${buttons[1]}
dialog=$(on_desktop timeout 20 xdotool search --sync --onlyvisible --name '^Add by address$' 2>/dev/null | head -n1)
check "Add by address opens its dialog" test -n "$dialog"
[ -n "$dialog" ] || { keep_shots; cat "$err"; exit 1; }
on_desktop xdotool windowactivate --sync "$dialog"
on_desktop xdotool type --delay 20 "10.231.14.20:53400"
on_desktop xdotool key Return
check "the typed address is asked and the receiver answers with its name and fingerprint" \
  wait_for "$err" "^\\[add_device\\] 10\\.231\\.14\\.20:53400 answered: $rc_name \\($rc_fp\\)$" 20
shot dialog "$dialog"
read -r dw dh < <(on_desktop xdotool getwindowgeometry "$dialog" | sed -nE 's/.*Geometry: ([0-9]+)x([0-9]+).*/\1 \2/p')
# Add: the filled button in the dialog's bottom right corner (margins 28 and 24, 96 by 40).
click "$dialog" $((dw - 28 - 48)) $((dh - 24 - 20))
dialog_gone() { ! on_desktop xdotool search --onlyvisible --name '^Add by address$' >/dev/null 2>&1; }
check "Add closes the dialog" wait_until 15 "the dialog to close" dialog_gone
check "the device is listed on the home screen" \
  wait_for "$err" '^\[discovery\] remembered address 10\.231\.14\.20:53400 answered$' 15
remembered() { # by key, with the address and port typed
  find "$home/.local/share" -name known_devices.json -exec cat {} + 2>/dev/null > "$out/known.json"
  grep -q "\"key\":\"$rc_full\"" "$out/known.json" && grep -q '"hosts":\["10.231.14.20"\]' "$out/known.json" &&
    grep -q '"port":53400' "$out/known.json"
}
check "and remembered by its full fingerprint" wait_until 10 "known_devices.json" remembered
row_shown() { shot added && ! on_desktop compare -metric AE "$out/home.png" "$out/added.png" null: 2>/dev/null; }
check "the home screen shows it" wait_until --every 0.2 20 "the device's row" row_shown

# --- 2. after a restart, avahi still off: listed again as remembered
stop_zuvo
check "zuvo starts again" start_zuvo 2
check "the remembered device answers again" \
  wait_for "$err" '^\[discovery\] remembered address 10\.231\.14\.20:53400 answered$' 15
same_as_added() { shot restarted && on_desktop compare -metric AE "$out/added.png" "$out/restarted.png" null: 2>/dev/null; }
check "and the home screen lists it as before the restart" wait_until --every 0.2 20 "the same home screen" same_as_added
check "zuvo still runs at the end" kill -0 "$zuvo_pid"
stop_zuvo
kill -TERM "$rc_pid" 2>/dev/null
wait "$rc_pid" 2>/dev/null

keep_shots
if [ $failures -ne 0 ]; then
  echo "--- known.json (the receiver's key: $rc_full)"; cat "$out/known.json"; echo
  for f in zuvo1.err zuvo2.err rc.out rc.err openbox.err; do echo "--- $f"; cat "$out/$f" 2>/dev/null; done
fi
echo "$failures failure(s)"
[ $failures -eq 0 ]
