#!/usr/bin/env bash
# The desktop app as a user starts it: zuvo under Xvfb on a test host with its own avahi-daemon.
# Its window appears, it answers a hello on port 53317 with its name, and DNS-SD lists it.
#   window_test.sh ZUVO ZUVO_CLI
set -uo pipefail
PS4='+ ${SECONDS}s '

zuvo=$(readlink -f "$1")
cli=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
e2e_need Xvfb xdotool avahi-browse
e2e_start
source "$here/checks.sh"

e2e_bridge zbrw
e2e_host zuvo-w zbrw 10.231.5.10/24
e2e_host zuvo-p zbrw 10.231.5.11/24
out="$E2E_DIR/out"
mkdir -p "$out"

# Xvfb picks a free display and writes its number.
e2e_bg zuvo-w "$out/xvfb.display" "$out/xvfb.err" Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24
xvfb_pid=$!
wait_for "$out/xvfb.display" '^[0-9]+$' 15 || exit 1
display=":$(head -n1 "$out/xvfb.display")"

e2e_bg zuvo-w "$out/zuvo.out" "$out/zuvo.err" env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$zuvo"
zuvo_pid=$!
wait_for "$out/zuvo.err" '^\[startup\] device: ' 15 || exit 1
name=$(sed -nE 's/^\[startup\] device: (.*) \(([0-9a-f]{8})\)$/\1/p' "$out/zuvo.err" | head -n1)
fp=$(sed -nE 's/^\[startup\] device: (.*) \(([0-9a-f]{8})\)$/\2/p' "$out/zuvo.err" | head -n1)
echo "zuvo runs as \"$name\" ($fp) on display $display"

window_shows() {
  local id
  id=$(e2e_on zuvo-w env DISPLAY="$display" timeout 20 xdotool search --sync --onlyvisible --name '^Zuvo$' 2>/dev/null | head -n1)
  [ -n "$id" ] || return 1
  e2e_on zuvo-w env DISPLAY="$display" xdotool getwindowgeometry "$id" > "$out/geometry"
  grep -q 'Geometry: 900x640' "$out/geometry"
}
check "the window appears at 900x640" window_shows

# A hello from another host (zuvo-cli's subnet scan) is answered with the app's name.
e2e_on zuvo-p "$cli" scan > "$out/scan" 2> "$out/scan.err"
check "it answers a hello on 53317 with its name" grep -qE "^$name	$fp	10\\.231\\.5\\.10	linux$" "$out/scan"

browse_finds() {
  e2e_on zuvo-p timeout 5 avahi-browse -rtp _orunzuvo._tcp > "$out/browse" 2>/dev/null
  grep -E "^=;[^;]*;IPv4;$name;_orunzuvo\\._tcp;local;.*;53317;.*\"fp=$fp\"" "$out/browse"
}
dns_sd_lists() {
  wait_until --every 0.5 20 "DNS-SD to list $name" browse_finds && return 0
  cat "$out/browse" >&2
  return 1
}
check "DNS-SD lists it" dns_sd_lists
check "it is still running" kill -0 "$zuvo_pid"

kill -TERM "$zuvo_pid" "$xvfb_pid" 2>/dev/null
wait "$zuvo_pid" "$xvfb_pid" 2>/dev/null
if [ $failures -ne 0 ]; then
  echo "--- zuvo stderr"; cat "$out/zuvo.err"
  echo "--- scan"; cat "$out/scan" "$out/scan.err"
fi
echo "$failures failure(s)"
[ $failures -eq 0 ]
