# Test hosts inside the test network namespace: each host is a network namespace joined to a
# bridge by a veth pair, with its own mount namespace (private /run), host name, dbus system
# bus and avahi-daemon. Source this file; it must run as root inside a namespace of ours.

source "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

E2E_DIR=${E2E_DIR:-$(mktemp -d /tmp/zuvo-e2e.XXXXXX)}
E2E_HOSTS=()

# e2e_need TOOL...: ends the test as skipped (exit 0) when a tool is missing.
e2e_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    echo "[  SKIPPED ] $tool is missing (bash scripts/setup.sh installs it)"
    rmdir "$E2E_DIR" 2>/dev/null
    exit 0
  done
}

# e2e_start: refuses to run outside a namespace of ours, and takes the hosts down on exit.
e2e_start() {
  e2e_guard
  trap e2e_cleanup EXIT
}

e2e_guard() {
  # Only ever inside a namespace with no route out.
  if ip route show default | grep -q .; then
    echo "refusing to build test hosts: a default route exists (run through scripts/test.sh)" >&2
    exit 3
  fi
}

# e2e_bridge NAME: a bridge that joins hosts into one link.
e2e_bridge() {
  ip link add "$1" type bridge
  ip link set dev "$1" type bridge mcast_snooping 0
  ip link set "$1" up
}

# e2e_host NAME BRIDGE ADDRESS/PREFIX [BRIDGE ADDRESS/PREFIX]...: a host with one interface per pair.
# With E2E_DAEMONS=0 the host runs no dbus nor avahi-daemon (a sender by address needs neither).
e2e_host() {
  local name=$1; shift
  ip netns add "$name"
  ip -n "$name" link set lo up
  ip netns exec "$name" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1
  local i=0
  while [ $# -ge 2 ]; do
    local bridge=$1 addr=$2; shift 2
    local outer="v${name:0:8}$i"
    ip link add "$outer" type veth peer name "eth$i" netns "$name"
    ip link set "$outer" master "$bridge" up
    ip -n "$name" addr add "$addr" dev "eth$i"
    ip -n "$name" link set "eth$i" multicast on up
    i=$((i + 1))
  done
  mkdir -p "$E2E_DIR/$name/home"
  mkdir -m 700 -p "$E2E_DIR/$name/home/.runtime"
  # The host's own /run, name and daemons live as long as its keeper process.
  ip netns exec "$name" unshare --mount --uts --propagation private --fork bash -c '
    mount -t tmpfs tmpfs /run
    mkdir -p /run/dbus /run/avahi-daemon
    hostname "$1"
    if [ "$3" = 1 ]; then
      dbus-daemon --system --fork --nopidfile
      avahi-daemon -D --no-chroot --no-drop-root --no-rlimits
    fi
    echo $$ > "$2/keeper.pid"
    exec sleep infinity' e2e-host "$name" "$E2E_DIR/$name" "${E2E_DAEMONS:-1}" &
  E2E_HOSTS+=("$name")
  wait_until 20 "host $name to come up" _e2e_host_up "$name" || exit 1
}

# _e2e_host_up NAME: its keeper runs and, with daemons, its avahi-daemon answers.
_e2e_host_up() {
  [ -s "$E2E_DIR/$1/keeper.pid" ] || return 1
  [ "${E2E_DAEMONS:-1}" = 0 ] || e2e_on "$1" avahi-daemon --check 2>/dev/null
}

_e2e_prefix() {
  local home="$E2E_DIR/$1/home"
  E2E_PREFIX=(nsenter --target "$(cat "$E2E_DIR/$1/keeper.pid")" --mount --uts --net --
    env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
    XDG_DOWNLOAD_DIR="$home/Downloads" XDG_RUNTIME_DIR="$home/.runtime")
}

# e2e_on HOST COMMAND...: runs a command on a host, with the host's own user folders.
e2e_on() {
  _e2e_prefix "$1"; shift
  "${E2E_PREFIX[@]}" "$@"
}

# e2e_bg HOST OUT ERR COMMAND...: the same in the background; $! is the command's own pid.
e2e_bg() {
  _e2e_prefix "$1"
  local o=$2 e=$3; shift 3
  ( exec "${E2E_PREFIX[@]}" "$@" < /dev/null > "$o" 2> "$e" ) &
}

e2e_cleanup() {
  local name
  for name in "${E2E_HOSTS[@]}"; do
    [ -s "$E2E_DIR/$name/keeper.pid" ] && kill "$(cat "$E2E_DIR/$name/keeper.pid")" 2>/dev/null
    ip netns pids "$name" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$name" 2>/dev/null
  done
  rm -rf "$E2E_DIR"
}
