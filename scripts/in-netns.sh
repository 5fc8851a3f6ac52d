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
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/avahi-daemon /run/netns
  hostname zuvo-test
  exec "$@"' in-netns "$@"
