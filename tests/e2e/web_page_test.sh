#!/usr/bin/env bash
# Zuvo's browser page as a phone sees it: a computer host serves a session (web_page_host), and
# headless Chromium at phone size on a second host lists the files, downloads them one by one and
# all at once, and is refused for a wrong token and a wrong key; then it sends files, a folder
# and a text (accepted), a file again (refused), and a file through a connection cut mid-way,
# while tcpdump captures what travels: neither a name nor any 32-byte run of a file's bytes
# (web_page_driver.py).
# With ZUVO_SCREENSHOT_DIR set, the page's screenshots go there.
#   web_page_test.sh WEB_PAGE_HOST
set -uo pipefail
PS4='+ ${SECONDS}s '

host_program=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hosts.sh"
e2e_need chromium tcpdump
/usr/bin/python3 -c 'import websocket' 2>/dev/null || e2e_need python3-websocket
e2e_start
source "$here/checks.sh"

E2E_DAEMONS=0
e2e_bridge zbrb
e2e_host zuvo-pc zbrb 10.231.13.10/24
e2e_host zuvo-ph zbrb 10.231.13.11/24
out="$E2E_DIR/out"
files="$E2E_DIR/files"
mkdir -p "$out" "$files"
chmod 755 "$E2E_DIR" "$files"

# Several chunks and a last short one; a name that reads as HTML; an empty file; one past the
# page's limit (sparse: the page refuses it before asking for a byte).
head -c 6815851 /dev/urandom > "$files/photo.jpg"
hostile='<img src=x onerror=alert(1)> notes – été.txt'
head -c 1000 /dev/urandom > "$files/$hostile"
: > "$files/empty.txt"
truncate -s 2G "$files/film.mkv"

# What the phone sends: two files, a folder with a folder in it, and one cut mid-way.
phone="$E2E_DIR/phone"
mkdir -p "$phone/Holiday snaps/day one"
head -c 3145728 /dev/urandom > "$phone/harbour-sunrise.jpg"
head -c 7001 /dev/urandom > "$phone/shopping-list.txt"
head -c 1048576 /dev/urandom > "$phone/Holiday snaps/day one/beach-volley.png"
head -c 12582917 /dev/urandom > "$phone/long-recording.m4a"
chmod -R a+rX "$phone"
received="$E2E_DIR/zuvo-pc/received"
mkdir -p "$received"

# A text offered from the computer: two lines, one that reads as HTML.
given=$'Door code 4711, flat 3\n<b>not bold</b> – café'
e2e_bg zuvo-pc "$out/host.out" "$out/host.err" "$host_program" --receive-root "$received" \
  --answers accept,refuse,accept --answer-after 1500 --text "$given" 10.231.13.10 53318 "Studio Linux" \
  "$files/photo.jpg" "$files/$hostile" "$files/film.mkv" "$files/empty.txt"
host_pid=$!
wait_for "$out/host.out" '^http://' 15 || { cat "$out/host.err" >&2; exit 1; }
url=$(grep -m1 '^http://' "$out/host.out")

shots=${ZUVO_SCREENSHOT_DIR:-}
e2e_on zuvo-ph /usr/bin/python3 "$here/web_page_driver.py" check "$(command -v chromium)" "$url" "Studio Linux" \
  "$shots" --big film.mkv --text "$given" photo.jpg "$files/photo.jpg" "$hostile" "$files/$hostile" film.mkv "$files/film.mkv" \
  empty.txt "$files/empty.txt"
check "the page passes its checks in Chromium" test $? = 0
check "a file downloaded whole is a file sent to the browser" grep -q '^sent photo.jpg to Browser on 10.231.13.11$' "$out/host.out"
check "an empty one too" grep -q '^sent empty.txt to Browser on 10.231.13.11$' "$out/host.out"

e2e_bg zuvo-ph "$out/tcpdump.out" "$out/tcpdump.err" tcpdump -i eth0 -s 0 -U -n -w "$out/upload.pcap" tcp port 53318
dump_pid=$!
wait_until 15 "tcpdump to listen" grep -q "listening on" "$out/tcpdump.err"
e2e_on zuvo-ph /usr/bin/python3 "$here/web_page_driver.py" upload "$(command -v chromium)" "$url" "Studio Linux" \
  "$shots" "$out/host.out" "$phone/harbour-sunrise.jpg" "$phone/shopping-list.txt" "$phone/Holiday snaps" \
  "$phone/long-recording.m4a"
check "the page sends files, a folder and a text, refused and cut too" test $? = 0
kill -INT "$dump_pid"
wait "$dump_pid" 2>/dev/null
/usr/bin/python3 "$here/web_page_driver.py" capture "$out/upload.pcap" --word harbour-sunrise --word shopping-list \
  --word "Holiday snaps" --word beach-volley --word long-recording --word "second line" --word café \
  "$phone/harbour-sunrise.jpg" "$phone/shopping-list.txt" "$phone/Holiday snaps/day one/beach-volley.png" \
  "$phone/long-recording.m4a"
check "what travelled was sealed" test $? = 0
check "the session still serves" kill -0 "$host_pid"

kill -TERM "$host_pid" 2>/dev/null
wait "$host_pid" 2>/dev/null
[ "$failures" = 0 ] || { cat "$out/host.err" >&2; exit 1; }
