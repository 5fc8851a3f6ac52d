#!/usr/bin/env bash
# What `cmake --install` puts in place: exactly the programs and the desktop files, each desktop
# entry valid, the AppStream metadata valid, and "Send with Zuvo" handing every selected file to
# zuvo-share as one argument whatever its name (spaces, quotes, a leading dash, a line break).
#   desktop_files_test.sh BUILD_DIR VERSION HAS_ZUVO_SHARE(0|1)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/common.sh
source "$here/common.sh"
packaging_start desktop-files "$@"

for tool in desktop-file-validate python3; do
  command -v "$tool" >/dev/null || { echo "FAIL $tool is missing (bash scripts/setup.sh installs it)"; exit 1; }
done

# --- A staged install under /usr, as a package would hold it.
root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr > "$work/install.log" 2>&1
check "cmake --install into a DESTDIR succeeds" test $? -eq 0
installed_files usr "$has_share" | LC_ALL=C sort > "$work/expected"
files_under "$root" > "$work/actual"
check "it installs the programs and the desktop files, nothing else" same_lines "$work/expected" "$work/actual"

mapfile -t desktop_files < <(find "$root" -name '*.desktop' | LC_ALL=C sort)
check "four desktop entries" test ${#desktop_files[@]} -eq 4
for f in "${desktop_files[@]}"; do
  check "desktop-file-validate ${f#"$root"/}" desktop-file-validate "$f"
done

app="$root/usr/share/applications/zuvo.desktop"
check "zuvo.desktop starts /usr/bin/zuvo with the URL" grep -qx 'Exec=/usr/bin/zuvo %u' "$app"
check "zuvo.desktop handles zuvo:// URLs" grep -qx 'MimeType=x-scheme-handler/zuvo;' "$app"
check "zuvo.desktop names the installed icon" grep -qx 'Icon=zuvo' "$app"
for f in applications/zuvo-send.desktop kio/servicemenus/zuvo-send.desktop Thunar/sendto/zuvo-send.desktop \
         nemo/actions/zuvo-send.nemo_action; do
  check "$f is \"Send with Zuvo\" calling /usr/bin/zuvo-share" \
    grep -qE '^Exec=/usr/bin/zuvo-share %[FU]$' "$root/usr/share/$f"
  check "$f is named \"Send with Zuvo\"" grep -qx 'Name=Send with Zuvo' "$root/usr/share/$f"
done
check "the Open With entry stays out of the menus" \
  grep -qx 'NoDisplay=true' "$root/usr/share/applications/zuvo-send.desktop"

# Nemo actions are not desktop entries: the keys Nemo needs to show and run one.
nemo="$root/usr/share/nemo/actions/zuvo-send.nemo_action"
nemo_keys_ok() {
  head -n1 "$nemo" | grep -qx '\[Nemo Action\]' &&
    grep -qx 'Selection=notnone' "$nemo" && grep -qx 'Mimetypes=application/octet-stream;' "$nemo" &&
    grep -qx 'Quote=double' "$nemo" && grep -qx 'Icon-Name=zuvo' "$nemo"
}
check "the Nemo action has the keys Nemo needs" nemo_keys_ok

check "the Dolphin service menu is executable" test "$(mode_of "$root/usr/share/kio/servicemenus/zuvo-send.desktop")" = 755
check "the Nautilus script is executable" test "$(mode_of "$root/usr/share/zuvo/nautilus/Send with Zuvo")" = 755
check "the Nautilus script is valid sh" sh -n "$root/usr/share/zuvo/nautilus/Send with Zuvo"
check "the application entry is not executable" test "$(mode_of "$app")" = 644
check "the programs are executable" test "$(mode_of "$root/usr/bin/zuvo-cli")" = 755

metainfo="$root/usr/share/metainfo/com.orun.zuvo.metainfo.xml"
if command -v appstreamcli >/dev/null; then
  check "appstreamcli validates the metainfo" appstreamcli validate --no-net "$metainfo"
else
  echo "skip appstreamcli validate: appstreamcli is missing (bash scripts/setup.sh installs it)"
fi
metainfo_matches() {
  python3 - "$metainfo" "$version" <<'PY'
import sys, xml.etree.ElementTree as ET
c = ET.parse(sys.argv[1]).getroot()
assert c.findtext("launchable") == "zuvo.desktop", c.findtext("launchable")
assert c.findtext("icon") == "zuvo", c.findtext("icon")
newest = c.find("releases/release").get("version")
assert newest == sys.argv[2], f"newest release {newest}, project version {sys.argv[2]}"
PY
}
check "the metainfo names the entry, the icon and the project's version" metainfo_matches
svg_ok() {
  python3 -c 'import sys, xml.etree.ElementTree as ET; r = ET.parse(sys.argv[1]).getroot(); sys.exit(r.tag != "{http://www.w3.org/2000/svg}svg")' \
    "$root/usr/share/icons/hicolor/scalable/apps/zuvo.svg"
}
check "the icon is an SVG document" svg_ok

# The firewalls' names for Zuvo's ports, as firewalld and ufw read them.
firewalld_service_ok() {
  python3 - "$root/usr/lib/firewalld/services/zuvo.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
s = ET.parse(sys.argv[1]).getroot()
assert s.tag == "service", s.tag
assert s.findtext("short") == "Zuvo", s.findtext("short")
ports = sorted((p.get("port"), p.get("protocol")) for p in s.findall("port"))
assert ports == [("53317", "tcp"), ("53318", "tcp")], ports
assert [i.get("service") for i in s.findall("include")] == ["mdns"]
PY
}
check "the firewalld service is valid XML: Zuvo, 53317 and 53318/tcp, mdns included" firewalld_service_ok
ufw_profile_ok() {
  python3 - "$root/etc/ufw/applications.d/zuvo" <<'PY'
import configparser, sys
c = configparser.ConfigParser(interpolation=None)
c.read(sys.argv[1], encoding="utf-8")
assert c.sections() == ["Zuvo"], c.sections()
z = c["Zuvo"]
assert z["title"] and z["description"]
assert z["ports"] == "53317,53318/tcp", z["ports"]
PY
}
check "the ufw profile parses as INI: [Zuvo] with its title, description and ports" ufw_profile_ok
check "the firewall files are not executable" \
  test "$(mode_of "$root/usr/lib/firewalld/services/zuvo.xml")$(mode_of "$root/etc/ufw/applications.d/zuvo")" = 644644

# --- A direct install under a prefix with a space, programs replaced by stubs that record argv.
prefix="$work/my prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install2.log" 2>&1
check "cmake --install --prefix with a space succeeds" test $? -eq 0
check "a prefix of its own takes its own etc for the ufw profile" test -f "$prefix/etc/ufw/applications.d/zuvo"
check "the entries quote the prefix" \
  grep -qxF "Exec=\"$prefix/bin/zuvo-share\" %F" "$prefix/share/applications/zuvo-send.desktop"
for f in "$prefix"/share/applications/*.desktop "$prefix"/share/kio/servicemenus/*.desktop \
         "$prefix"/share/Thunar/sendto/*.desktop; do
  check "desktop-file-validate ${f#"$prefix"/} (quoted prefix)" desktop-file-validate "$f"
done
if command -v update-desktop-database >/dev/null; then
  check "the desktop database lists the zuvo:// handler" \
    grep -qx 'x-scheme-handler/zuvo=zuvo.desktop;' "$prefix/share/applications/mimeinfo.cache"
fi

log="$work/argv"
for program in zuvo zuvo-share; do
  rm -f "$prefix/bin/$program"
  printf '#!/bin/sh\nprintf "%%s\\0" "$@" > "%s.tmp" && mv "%s.tmp" "%s"\n' "$log" "$log" "$log" > "$prefix/bin/$program"
  chmod 755 "$prefix/bin/$program"
done

files="$work/files"
mkdir "$files"
names=('a b.txt' '-n' '--name' '-' "it's \"q\" \$(touch pwned) \`touch pwned\`.txt" 'back\slash\' \
       $'new\nline.txt' '100% %F %U %u.txt' 'ünï cødé.txt' '*' '~')
for n in "${names[@]}"; do printf 'x' > "$files/$n"; done

# Runs one launcher and waits for the stub's record (launchers may return before their child ends).
run_launcher() { # run_launcher COMMAND...
  rm -f "$log"
  "$@" > "$work/launcher.out" 2>&1 || { cat "$work/launcher.out" >&2; return 1; }
  wait_until 60 "the stub's record of its arguments" test -e "$log" && return 0
  cat "$work/launcher.out" >&2
  echo "the stub was not started" >&2
  return 1
}
# argv_is EXPECTED...: the stub received exactly these arguments.
argv_is() {
  python3 - "$log" "$@" <<'PY'
import sys
got = open(sys.argv[1], "rb").read().split(b"\0")[:-1]
want = [a.encode() for a in sys.argv[2:]]
if got != want:
    print("got ", got, "\nwant", want, file=sys.stderr)
    sys.exit(1)
PY
}
# uris_of PATH...: the file:// URIs a GLib file manager hands over (GLib's escaping of paths).
uris_of() {
  python3 - "$@" <<'PY'
import sys, urllib.parse
for p in sys.argv[1:]:
    print("file://" + urllib.parse.quote(p, safe="!$&'()*+,;=:@/~"), end="\0")
PY
}

paths=()
for n in "${names[@]}"; do paths+=("$files/$n"); done
mapfile -d '' -t uris < <(uris_of "${paths[@]}")

if gio help launch > /dev/null 2>&1; then
  # GIO runs the Open With entry for Nautilus, Nemo, Thunar and the other GTK file managers.
  run_launcher gio launch "$prefix/share/applications/zuvo-send.desktop" "${paths[@]}"
  check "Open With: each file arrives as one absolute path" argv_is "${paths[@]}"
  run_launcher gio launch "$prefix/share/Thunar/sendto/zuvo-send.desktop" "${paths[@]}"
  check "Thunar Send To: each file arrives as one absolute path" argv_is "${paths[@]}"
  run_launcher gio launch "$prefix/share/applications/zuvo.desktop" zuvo://send
  check "the zuvo:// handler starts zuvo with the URL" argv_is zuvo://send
else
  echo "skip the GIO launches: gio is missing"
fi

# Dolphin runs the action's Exec line as the desktop entry rules say: the %U field code becomes
# one argument per URL.
dolphin_exec() {
  python3 - "$prefix/share/kio/servicemenus/zuvo-send.desktop" "$@" <<'PY'
import os, sys
section, exec_line = None, None
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.rstrip("\n")
    if line.startswith("["):
        section = line
    elif section == "[Desktop Action sendWithZuvo]" and line.startswith("Exec="):
        exec_line = line[len("Exec="):]
# The string escapes of the file format, then the Exec quoting rules.
unescape = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
value, j = "", 0
while j < len(exec_line):
    if exec_line[j] == "\\" and j + 1 < len(exec_line) and exec_line[j + 1] in unescape:
        value += unescape[exec_line[j + 1]]; j += 2
    else:
        value += exec_line[j]; j += 1
args, cur, quoted, in_arg, i = [], "", False, False, 0
while i < len(value):
    c = value[i]
    if quoted:
        if c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
            cur += value[i + 1]; i += 1
        elif c == '"':
            quoted = False
        else:
            cur += c
    elif c == '"':
        quoted, in_arg = True, True
    elif c == " ":
        if in_arg: args.append(cur); cur, in_arg = "", False
    else:
        cur += c; in_arg = True
    i += 1
if in_arg:
    args.append(cur)
argv = []
for a in args:
    argv += sys.argv[2:] if a == "%U" else [a]
os.execv(argv[0], argv)
PY
}
run_launcher dolphin_exec "${uris[@]}"
check "Dolphin: each file arrives as one URI" argv_is "${uris[@]}"

# Nemo pastes the selection into the Exec line, each URI in the quotes Quote= asks for, and
# splits the line as a shell would (without running one).
nemo_exec() {
  python3 - "$prefix/share/nemo/actions/zuvo-send.nemo_action" "$@" <<'PY'
import os, shlex, sys
keys = dict(l.rstrip("\n").split("=", 1) for l in open(sys.argv[1], encoding="utf-8") if "=" in l and not l.startswith("#"))
q = {"double": '"', "single": "'"}.get(keys.get("Quote"), "")
line = keys["Exec"].replace("%U", " ".join(q + u + q for u in sys.argv[2:]))
argv = shlex.split(line)
os.execv(argv[0], argv)
PY
}
run_launcher nemo_exec "${uris[@]}"
check "Nemo: each file arrives as one URI" argv_is "${uris[@]}"

# Nautilus starts the script in the folder shown, with the selected names relative to it (and
# its own PWD in the environment, which no longer names that folder).
script="$prefix/share/zuvo/nautilus/Send with Zuvo"
run_launcher env -C "$files" PWD=/ "$script" "${names[@]}"
check "Nautilus script: each name arrives as one absolute path" argv_is "${paths[@]}"
run_launcher env -C / "$script" "$files/-n" "$files/a b.txt"
check "Nautilus script: absolute paths pass unchanged" argv_is "$files/-n" "$files/a b.txt"
remote=$'sftp://host/photos/a%20b.jpg\nsftp://host/photos/*'
run_launcher env -C "$files" NAUTILUS_SCRIPT_SELECTED_URIS="$remote" "$script"
check "Nautilus script in a remote folder: one argument per selected URI" \
  argv_is 'sftp://host/photos/a%20b.jpg' 'sftp://host/photos/*'
rm -f "$log"
env -C "$files" -u NAUTILUS_SCRIPT_SELECTED_URIS "$script"
check "Nautilus script with nothing selected starts nothing" test ! -e "$log"

# The real zuvo-share behind the entries: it stages the files by their own paths and starts the
# zuvo beside it (a stub again) with the URL.
if [ "$has_share" = 1 ] && gio help launch > /dev/null 2>&1; then
  real="$work/real"
  cmake --install "$build" --prefix "$real" > "$work/install3.log" 2>&1
  # A stub that answers no one: zuvo-share withdraws the share once it has gone, so the stub
  # keeps a copy of what was staged for it.
  rm -f "$real/bin/zuvo"
  printf '#!/bin/sh\ncp -r "$XDG_DATA_HOME" "%s.staged"\nprintf "%%s\\0" "$@" > "%s.tmp" && mv "%s.tmp" "%s"\n' \
    "$log" "$log" "$log" "$log" > "$real/bin/zuvo"
  chmod 755 "$real/bin/zuvo"
  mkdir -m 700 "$work/runtime"
  as_user() { # as_user HOME COMMAND...: a user of its own, with no zuvo running
    local home=$1; shift
    mkdir -p "$home"
    env -u ZUVO_APP HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
      XDG_RUNTIME_DIR="$work/runtime" "$@"
  }
  staged_paths_are() { # staged_paths_are PATH...: what the stub found staged
    python3 - "$log.staged" "$@" <<'PY'
import glob, json, os, sys
manifests = [m for m in glob.glob(sys.argv[1] + "/**/*.json", recursive=True)
             if not os.path.basename(m).startswith(".")]
assert len(manifests) == 1, manifests
files = json.load(open(manifests[0], encoding="utf-8"))["files"]
got = [f["path"] for f in files]
assert got == sys.argv[2:], f"got {got}\nwant {sys.argv[2:]}"
assert [f["name"] for f in files] == [os.path.basename(p) for p in sys.argv[2:]]
PY
  }
  rm -rf "$log.staged"
  run_launcher as_user "$work/user1" gio launch "$real/share/applications/zuvo-send.desktop" "${paths[@]}"
  check "Open With and zuvo-share: zuvo is started with zuvo://send" argv_is zuvo://send
  check "Open With and zuvo-share: the manifest lists every file by its own path and name" \
    staged_paths_are "${paths[@]}"
  # The URIs that Nemo's and Dolphin's entries pass (checked above) name the same files.
  rm -rf "$log.staged"
  run_launcher as_user "$work/user2" "$real/bin/zuvo-share" "${uris[@]}"
  check "file:// URIs and zuvo-share: the manifest lists every file by its own path and name" \
    staged_paths_are "${paths[@]}"
fi

no_pwned() { [ -z "$(find "$work" -name pwned)" ] && [ ! -e /pwned ] && [ ! -e "$PWD/pwned" ]; }
check "no name was run as a command" no_pwned

if [ $failures -ne 0 ]; then
  echo "--- install logs"; cat "$work/install.log" "$work/install2.log"
fi
finish
