# A desktop on a test host for the e2e scripts: Xvfb, a session bus of its own and openbox.
# Sourced after hosts.sh.
#   desktop_need TOOL...: e2e_need with the tools a desktop takes, and python3-gi (the
#   doubles' bus library); without python3-gi the script is skipped.
#   start_desktop HOST [BUS_CONFIG], after checks.sh and with $out set
#   menu_click LABEL, with $watcher_log the status icon watcher double's log
# BUS_CONFIG: a dbus-daemon configuration file (default: the session bus's own). Sets display,
# bus and session, and defines on_desktop CMD... and bg_desktop OUT ERR CMD...
desktop_need() {
  e2e_need Xvfb xdotool openbox wmctrl dbus-daemon gdbus /usr/bin/python3 "$@"
  if ! /usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null; then
    echo "[  SKIPPED ] python3-gi is missing (bash scripts/setup.sh installs it)"
    rmdir "$E2E_DIR" 2>/dev/null
    exit 0
  fi
}
start_desktop() {
  desktop_host=$1
  e2e_bg "$desktop_host" "$out/xvfb.display" "$out/xvfb.err" Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24
  wait_for "$out/xvfb.display" '^[0-9]+$' 15 || return 1
  display=":$(head -n1 "$out/xvfb.display")"
  local config=(--session --address="unix:path=$E2E_DIR/$desktop_host/bus")
  [ -n "${2:-}" ] && config=(--config-file="$2")
  e2e_bg "$desktop_host" "$out/bus.address" "$out/bus.err" dbus-daemon "${config[@]}" --nofork --print-address=1
  wait_for "$out/bus.address" '^unix:' 15 || return 1
  bus=$(head -n1 "$out/bus.address")
  session=(env DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus" QT_QPA_PLATFORM=xcb)
  bg_desktop "$out/openbox.out" "$out/openbox.err" openbox --sm-disable
  wait_until 20 "openbox to manage the display" window_manager_runs && return 0
  cat "$out/openbox.err"
  return 1
}
window_manager_runs() { on_desktop wmctrl -m >/dev/null 2>&1; }
on_desktop() { e2e_on "$desktop_host" "${session[@]}" "$@"; }
bg_desktop() { local o=$1 e=$2; shift 2; e2e_bg "$desktop_host" "$o" "$e" "${session[@]}" "$@"; }
# menu_click LABEL: the entry of the status icon's menu clicked, as a panel does over D-Bus.
menu_click() {
  local service dest path menu id
  service=$(sed -nE 's/.*"method": "RegisterStatusNotifierItem", "service": "([^"]*)", "sender": "([^"]*)".*/\1 \2/p' \
    "$watcher_log" | tail -n1)
  [ -n "$service" ] || return 1
  set -- "$1" $service
  if [[ "$2" == /* ]]; then dest=$3 path=$2; else dest=$2 path=/StatusNotifierItem; fi
  menu=$(on_desktop gdbus call --session --dest "$dest" --object-path "$path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed -nE "s/.*objectpath '([^']*)'.*/\1/p")
  [ -n "$menu" ] || return 1
  on_desktop gdbus call --session --dest "$dest" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' \
    > "$out/menu.layout" || return 1
  id=$(grep -oE "\(([0-9]+), \{[^}]*'label': <'$1'>" "$out/menu.layout" | grep -oE '^\([0-9]+' | tr -d '(')
  [ -n "$id" ] || return 1
  on_desktop gdbus call --session --dest "$dest" --object-path "$menu" --method com.canonical.dbusmenu.Event \
    "$id" clicked '<0>' 0 >/dev/null
}
