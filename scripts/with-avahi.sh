#!/usr/bin/env bash
# Runs a command beside a private avahi-daemon: a network namespace of its own with loopback and a
# multicast-capable link (10.231.200.1/24), a private /run with its own system dbus, its own
# host name and PID namespace. Everything started here ends with the command.
# Meant to be run inside the test namespace (scripts/in-netns.sh), as ctest does.
#   scripts/with-avahi.sh COMMAND [ARG...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
userns=()
[ "$(id -u)" = 0 ] || userns=(--map-root-user)
exec unshare "${userns[@]}" --net --mount --uts --pid --fork --mount-proc --propagation private -- bash -c '
  set -e
  ip link set lo up
  # A dummy link where the kernel has the driver, else one end of a veth pair.
  if ip link add zavahi0 type dummy 2>/dev/null; then
    ip link set zavahi0 multicast on up
  else
    ip link add zavahi0 type veth peer name zavahi1
    ip link set zavahi1 up
    ip link set zavahi0 multicast on up
  fi
  ip addr add 10.231.200.1/24 dev zavahi0
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/avahi-daemon
  hostname zuvo-avahi
  cat > /run/avahi-daemon/zuvo-test.conf <<CONF
[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=zavahi0
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  pids=()
  cleanup() { kill "${pids[@]}" 2>/dev/null || true; }
  trap cleanup EXIT
  pids+=("$(dbus-daemon --system --fork --nopidfile --print-pid)")
  avahi-daemon -D --no-chroot --no-drop-root --no-rlimits -f /run/avahi-daemon/zuvo-test.conf
  for _ in $(seq 100); do avahi-daemon --check 2>/dev/null && break; sleep 0.1; done
  pids+=("$(cat /run/avahi-daemon/pid)")
  # Up once it answers on the bus.
  for _ in $(seq 100); do
    dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetVersionString \
      >/dev/null 2>&1 && break
    sleep 0.1
  done
  set +e
  "$@"
' with-avahi "$@"
