#!/usr/bin/env bash
# `cpack -G DEB` as the README shows it: zuvo_VERSION_ARCH.deb with its dependencies found from
# the programs, holding the programs and every desktop file under /usr, and installable into an
# empty root where the command-line program runs.
#   deb_package_test.sh BUILD_DIR VERSION HAS_ZUVO_SHARE(0|1)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/common.sh
source "$here/common.sh"
packaging_start deb "$@"

for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || { echo "FAIL $tool is missing (bash scripts/setup.sh installs it)"; exit 1; }
done

arch=$(dpkg --print-architecture)
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") > "$work/cpack.log" 2>&1
check "cpack -G DEB succeeds" test $? -eq 0
deb="$work/out/zuvo_${version}_${arch}.deb"
check "it makes zuvo_${version}_${arch}.deb" test -f "$deb"
[ -f "$deb" ] || { cat "$work/cpack.log"; finish; exit; }

field() { dpkg-deb -f "$deb" "$1"; }
check "package zuvo" test "$(field Package)" = zuvo
check "version $version" test "$(field Version)" = "$version"
check "architecture $arch" test "$(field Architecture)" = "$arch"
check "section net" test "$(field Section)" = net
check "a maintainer" test -n "$(field Maintainer)"
check "a description" test -n "$(field Description)"
depends=$(field Depends)
echo "Depends: $depends"
for lib in libc6 libqt6core6 libqt6widgets6 libqt6network6 libavahi-client3 qt6-qpa-plugins; do
  check "depends on $lib" grep -qE "(^|, )$lib( |,|$)" <<< "$depends"
done

# Every path in the package is a folder above one of its files, or one of them.
dpkg-deb -c "$deb" > "$work/contents"
check "dpkg-deb -c lists the contents" test $? -eq 0
sed -nE 's|^-[^ ]+ +[^ ]+ +[0-9]+ [0-9-]+ [0-9:]+ \./||p' "$work/contents" | LC_ALL=C sort > "$work/listed"
installed_files usr "$has_share" | LC_ALL=C sort > "$work/expected"
check "it holds the programs and every desktop file, nothing else" same_lines "$work/expected" "$work/listed"
check "no file is owned by a build user" test -z "$(awk '$2 != "root/root"' "$work/contents")"
listed_mode() { grep -F " ./$1" "$work/contents" | cut -c1-10; }
check "the Dolphin service menu is executable in the package" \
  test "$(listed_mode usr/share/kio/servicemenus/zuvo-send.desktop)" = -rwxr-xr-x
check "the Nautilus script is executable in the package" \
  test "$(listed_mode 'usr/share/zuvo/nautilus/Send with Zuvo')" = -rwxr-xr-x

dpkg-deb -e "$deb" "$work/control"
check "the ufw profile is its one conffile" test "$(cat "$work/control/conffiles")" = /etc/ufw/applications.d/zuvo
check "no maintainer scripts" test -z "$(find "$work/control" -name '*inst' -o -name '*rm')"

root="$work/root"
dpkg -x "$deb" "$root"
check "dpkg -x unpacks it" test $? -eq 0
files_under "$root" > "$work/unpacked"
check "the unpacked files are the listed ones" same_lines "$work/expected" "$work/unpacked"
check "the entries call the programs under /usr/bin" \
  grep -qx 'Exec=/usr/bin/zuvo-share %F' "$root/usr/share/applications/zuvo-send.desktop"
check "no file names the staging folder" test -z "$(grep -rlaF _CPack_Packages "$root")"
check "no desktop file names the build folder" test -z "$(grep -rlF "$build" "$root/usr/share")"
check "the programs are stripped" test -z "$(file "$root"/usr/bin/* | grep -v ', stripped')"
for program in "$root"/usr/bin/*; do
  check "every library of ${program#"$root"} resolves" test -z "$(ldd "$program" | grep 'not found')"
done
"$root/usr/bin/zuvo-cli" --help > "$work/help" 2>&1
check "the unpacked zuvo-cli --help exits 0" test $? -eq 0
check "and prints its usage" grep -q '^Usage: zuvo-cli COMMAND' "$work/help"
if [ "$has_share" = 1 ]; then
  # Nothing to send: it ends at once, without staging or starting anything.
  mkdir -m 700 "$work/runtime"
  env HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/runtime" \
    timeout 60 "$root/usr/bin/zuvo-share" > "$work/share.out" 2>&1 < /dev/null
  status=$?
  check "the unpacked zuvo-share with no arguments ends" test $status -ne 124 -a $status -lt 128
  check "and stages nothing" test ! -e "$work/home/data"
fi

# dpkg installs it into an empty root of its own (no dependencies there, no maintainer scripts).
admin="$work/dpkg-root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$work/dpkg-root/var/log"
touch "$admin/status" "$admin/available"
dpkg --root="$work/dpkg-root" --log="$work/dpkg.log" --force-depends --force-not-root -i "$deb" > "$work/dpkg.out" 2>&1
check "dpkg --root -i installs it" test $? -eq 0
check "dpkg lists it as installed" grep -qx 'Status: install ok installed' <(dpkg --root="$work/dpkg-root" -s zuvo 2>/dev/null)
check "with every desktop file" test -x "$work/dpkg-root/usr/share/kio/servicemenus/zuvo-send.desktop"
check "with the firewalld service and the ufw profile" \
  test -f "$work/dpkg-root/usr/lib/firewalld/services/zuvo.xml" -a -f "$work/dpkg-root/etc/ufw/applications.d/zuvo"
check "dpkg records the ufw profile as a conffile" \
  grep -q '^ /etc/ufw/applications.d/zuvo [0-9a-f]\{32\}$' <(dpkg --root="$work/dpkg-root" -s zuvo 2>/dev/null)

if [ $failures -ne 0 ]; then
  echo "--- cpack"; cat "$work/cpack.log"
  echo "--- dpkg"; cat "$work/dpkg.out"
  echo "--- contents"; cat "$work/contents"
fi
finish
