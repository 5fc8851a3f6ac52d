# shellcheck shell=bash
# Shared by the packaging tests: the check helper and the files an install must hold.

# shellcheck source=tests/e2e/wait.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/wait.sh"

# packaging_start NAME BUILD_DIR VERSION HAS_ZUVO_SHARE(0|1): the arguments every packaging test
# takes, and a work folder of its own, removed on exit.
packaging_start() {
  build=$(readlink -f "$2")
  version=$3
  has_share=$4
  work=$(mktemp -d "/tmp/zuvo-$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
finish() {
  echo "$failures failure(s)"
  [ $failures -eq 0 ]
}

# installed_files PREFIX HAS_SHARE: every file an install under PREFIX holds ("usr" in a package).
installed_files() {
  local p=$1
  printf '%s\n' \
    "$p/bin/zuvo" \
    "$p/bin/zuvo-cli" \
    "$p/share/applications/zuvo.desktop" \
    "$p/share/applications/zuvo-send.desktop" \
    "$p/share/icons/hicolor/scalable/apps/zuvo.svg" \
    "$p/share/metainfo/com.orun.zuvo.metainfo.xml" \
    "$p/share/nemo/actions/zuvo-send.nemo_action" \
    "$p/share/kio/servicemenus/zuvo-send.desktop" \
    "$p/share/Thunar/sendto/zuvo-send.desktop" \
    "$p/share/zuvo/nautilus/Send with Zuvo" \
    "$p/lib/firewalld/services/zuvo.xml"
  # The ufw profile under the prefix's /etc: /etc itself for /usr.
  if [ "$p" = usr ]; then echo etc/ufw/applications.d/zuvo; else echo "$p/etc/ufw/applications.d/zuvo"; fi
  [ "$2" = 1 ] && echo "$p/bin/zuvo-share"
  return 0
}

# files_under ROOT: the regular files under ROOT, relative to it, sorted.
files_under() {
  (cd "$1" && find . -type f ! -name mimeinfo.cache -printf '%P\n' | LC_ALL=C sort)
}

# same_lines EXPECTED ACTUAL: the two files hold the same lines; the difference is printed.
same_lines() {
  diff -u "$1" "$2" >&2
}

# mode_of FILE: its permission bits in octal.
mode_of() {
  stat -c '%a' "$1"
}
