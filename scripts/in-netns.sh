#!/usr/bin/env bash
# Runs a command in a fresh network namespace with only loopback up (plus a private /run,
# host name and PID namespace), so that nothing it sends can leave this machine.
#   scripts/in-netns.sh COMMAND [ARG...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
userns=()
[ "$(id -u)" = 0 ] || userns=(--map-root-user)
exec unshare "${userns[@]}" --net --mount --uts --pid --fork --mount-proc --propagation private -- bash -c '
  set -e
  ip link set lo up
  # The fixed ports tests listen on are never handed out as the local port of an outgoing
  # connection, which would make their listen fail now and then.
  echo 53317-53318 > /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null || true
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/avahi-daemon /run/netns
  hostname zuvo-test
  exec "$@"' in-netns "$@"
