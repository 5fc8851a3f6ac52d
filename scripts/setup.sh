#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Zuvo needs.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build ccache
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev qcoro-qt6-dev
  libssl-dev libsodium-dev libsodium23 nlohmann-json3-dev
  libavahi-client-dev avahi-daemon avahi-utils libnss-mdns dbus
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 util-linux procps hostname python3
  qt6-qpa-plugins
  xvfb xdotool openbox wmctrl python3-gi imagemagick xclip
  desktop-file-utils appstream dpkg-dev file libglib2.0-bin
  clang libclang-rt-14-dev
  qt6-httpserver-dev libqrencode-dev node-tweetnacl
  chromium zbar-tools tcpdump python3-websocket
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
echo "[setup] installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
