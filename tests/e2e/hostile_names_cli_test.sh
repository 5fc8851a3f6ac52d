#!/usr/bin/env bash
# zuvo-cli against peers with hostile names on loopback: whatever a peer names (its device, its
# files, its folders) reaches the terminal as one line of printable text; trust by full
# fingerprint; the prompt restates the offer it answers.
#   hostile_names_cli_test.sh ZUVO_CLI BROWSE_PEER
set -uo pipefail
cli=$(readlink -f "$1")
peer=$(readlink -f "$2")
work=$(mktemp -d /tmp/zuvo-hostile-e2e.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
source "$(dirname "$0")/checks.sh"
source "$(dirname "$0")/wait.sh"
as() { # as HOST COMMAND...: runs zuvo-cli with HOST's own home
  local home="$work/$1"; shift
  env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_DOWNLOAD_DIR="$home/Downloads" timeout 60 "$cli" "$@"
}
# No control byte (other than the line end), no C1 control, no bidi control or line separator;
# records() allows the tabs between fields.
printable() {
  ! LC_ALL=C grep -qaP '[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\x8e\x8f\xaa-\xae\xa8\xa9]|\xe2\x81[\xa6-\xa9]|\xd8\x9c' "$1"
}
records() {
  ! LC_ALL=C grep -qaP '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\x8e\x8f\xaa-\xae\xa8\xa9]|\xe2\x81[\xa6-\xa9]|\xd8\x9c' "$1"
}
port_of() { sed -nE 's/^listening as .* on port ([0-9]+),.*/\1/p' "$1" | head -n1; }

# The sender's device name tries everything: a title change, a screen clear, placeholders,
# tabs and a line break that fake columns and lines, a right-to-left override, 500 characters.
long=$(printf 'N%.0s' $(seq 500))
mkdir -p "$work/sender/.config/Zuvo" "$work/receiver" "$work/files"
printf '[General]\ndevice_name="\\x1b]0;pwned\\x7\\x1b[2J%%3 %%1\\tfake\\tcolumns\\nsaved /etc/passwd\xe2\x80\xaegpj.exe%s"\n' "$long" \
  > "$work/sender/.config/Zuvo/Zuvo.conf"
echo "notes" > "$work/files/notes.txt"
hostile_file="$work/files/"$'\e[31mred\e[0m %2\tx\nsaved evil\xe2\x80\xaetxt.exe'
echo "data" > "$hostile_file"

# 1. id: name, fingerprint and full fingerprint.
as sender id > "$work/id.out"
check "id exits 0" test $? -eq 0
short=$(sed -n 's/^fingerprint: //p' "$work/id.out")
full=$(sed -n 's/^full fingerprint: //p' "$work/id.out")
check "id prints an 8-digit fingerprint" grep -qE '^[0-9a-f]{8}$' <<< "$short"
check "id prints the full 64-digit fingerprint, which the short one begins" \
  bash -c '[[ "$1" =~ ^[0-9a-f]{64}$ && "$1" == "$2"* ]]' _ "$full" "$short"
check "id shows the hostile name escaped, on one line" grep -qF 'name: \x1b]0;pwned\x07\x1b[2J%3 %1\tfake' "$work/id.out"
check "id output is printable" printable "$work/id.out"

# 2. --accept-from takes only the full fingerprint.
as receiver receive --accept-from "$short" --once --no-announce --port 0 > /dev/null 2> "$work/short.err"
check "a short --accept-from is a usage error" test $? -eq 2
check "the refusal says why and where to find the full one" \
  bash -c 'grep -q "64 hexadecimal digits" "$1" && grep -q "can forge" "$1" && grep -q "zuvo-cli id" "$1"' _ "$work/short.err"
as receiver receive --accept-from "${full}0" --once --no-announce --port 0 > /dev/null 2>&1
check "a 65-digit --accept-from is a usage error" test $? -eq 2
as receiver receive --no-such-option > /dev/null 2> "$work/unknown.err"
check "an unknown option is a usage error" test $? -eq 2
check "which the message names" grep -q "no-such-option" "$work/unknown.err"

# 3. The full fingerprint, in capitals, auto-accepts that sender (stdin is no terminal).
as receiver receive --accept-from "${full^^}" --once --no-announce --port 0 < /dev/null > "$work/trusted.out" 2> "$work/trusted.err" &
recv=$!; pids+=($recv)
wait_for "$work/trusted.out" '^listening as' 15
port=$(port_of "$work/trusted.out")
as sender send "$work/files/notes.txt" --to "127.0.0.1:$port" > "$work/send1.out" 2> "$work/send1.err"
check "the trusted send completes" test $? -eq 0
wait $recv
check "the trusted receive exits 0" test $? -eq 0
check "the trusted offer was accepted" grep -qx accepted "$work/trusted.out"
check "the file arrived" cmp -s "$work/files/notes.txt" "$work/receiver/Downloads/Zuvo/Documents/notes.txt"
check "the offer line shows the sender escaped" \
  grep -qF 'offer from \x1b]0;pwned\x07\x1b[2J%3 %1\tfake\tcolumns\nsaved /etc/passwd\u202egpj.exeNNN' "$work/trusted.out"
check "the offer line keeps count and size in place" grep -qE "… \\($short\\): 1 file\\(s\\), 6 B, first notes\\.txt$" "$work/trusted.out"
check "the receiver's output is printable" printable "$work/trusted.out"
check "every receiver line is one record" \
  bash -c '! grep -vE "^(listening as |offer from |accepted$|saved |done: )" "$1"' _ "$work/trusted.out"

# 4. Another device's full fingerprint does not cover this sender.
other=$(as receiver id | sed -n 's/^full fingerprint: //p')
as receiver receive --accept-from "$other" --once --no-announce --port 0 < /dev/null > "$work/other.out" 2>&1 &
recv=$!; pids+=($recv)
wait_for "$work/other.out" '^listening as' 15
port=$(port_of "$work/other.out")
as sender send "$work/files/notes.txt" --to "127.0.0.1:$port" > /dev/null 2>&1
check "an untrusted send is rejected" test $? -eq 3
wait $recv
check "the untrusted receive exits 3" test $? -eq 3

# 5. Hostile file names, accepted: every line stays printable and one record.
as receiver receive --accept-all --once --no-announce --port 0 < /dev/null > "$work/all.out" 2> "$work/all.err" &
recv=$!; pids+=($recv)
wait_for "$work/all.out" '^listening as' 15
port=$(port_of "$work/all.out")
as sender send "$hostile_file" "$work/files/notes.txt" --to "127.0.0.1:$port" > "$work/send2.out" 2> "$work/send2.err"
wait $recv
check "the offer names the hostile file escaped" \
  grep -qF '2 file(s), 11 B, first \x1b[31mred\x1b[0m %2\tx\nsaved evil\u202etxt.exe' "$work/all.out"
check "the receiver's output is printable" printable "$work/all.out"
check "the receiver's errors are printable" printable "$work/all.err"
check "the sender's output is printable" printable "$work/send2.out"
check "every receiver line is one record" \
  bash -c '! grep -vE "^(listening as |offer from |accepted$|saved |done: )" "$1"' _ "$work/all.out"

# 6. On a terminal the prompt restates the offer; "n" rejects it and --once ends with 3.
script_log="$work/prompt.log"
( wait_for "$script_log" 'y/N' 15 && printf 'n\n'; sleep 5 ) |
  env HOME="$work/receiver" XDG_DATA_HOME="$work/receiver/.local/share" XDG_CONFIG_HOME="$work/receiver/.config" \
    XDG_DOWNLOAD_DIR="$work/receiver/Downloads" \
    timeout 60 script -qfec "$cli receive --once --no-announce --port 0" "$script_log" > /dev/null 2>&1 &
recv=$!; pids+=($recv)
# A port of its own: a fixed one may be taken by another test's connection in this namespace.
wait_for "$script_log" '^listening as' 15
port=$(port_of "$script_log" | tr -d '\r')
as sender send "$work/files/notes.txt" --to "127.0.0.1:$port" > /dev/null 2>&1
check "a send answered n on the terminal is rejected" test $? -eq 3
wait $recv
check "the terminal receive exits 3" test $? -eq 3
check "the prompt restates the offer" \
  grep -qaF "Accept 1 file(s), 6 B, from \\x1b]0;pwned\\x07\\x1b[2J%3 %1\\tfake" "$script_log"
check "the prompt ends with who sent it and the question" grep -qaF "… ($short)? [y/N]" "$script_log"
check "the terminal saw no raw escape" bash -c '! grep -qaP "\x1b|\xe2\x80\xae" "$1"' _ "$script_log"

# 7. Browse: hostile root and entry names stay one record per line.
mkdir -p "$work/phone/"$'dc\tim\e[2J' "$work/phone/docs"
echo x > "$work/phone/docs/"$'a\tfake\tcols\nsecond line\e]0;t\a%1'
echo y > "$work/phone/docs/plain.txt"
"$peer" "$work/phone" --name $'Phone\e[2J\xe2\x80\xae' > "$work/peer.out" 2> "$work/peer.err" &
pids+=($!)
wait_for "$work/peer.out" '^[0-9]' 15
bport=$(head -n1 "$work/peer.out")
as receiver browse "127.0.0.1:$bport" > "$work/roots.out" 2> "$work/roots.err"
check "browse lists the roots" test $? -eq 0
check "browse roots are printable" records "$work/roots.out"
check "browse roots are one record each" test "$(wc -l < "$work/roots.out")" -eq 2
check "browse shows a hostile root escaped" grep -qF $'dc\\tim\\x1b[2J\tfolder' "$work/roots.out"
as receiver browse "127.0.0.1:$bport" primary:docs > "$work/docs.out" 2> "$work/docs.err"
check "browse lists a folder" test $? -eq 0
check "browse entries are printable" records "$work/docs.out"
check "browse entries are one record of five fields each" \
  bash -c '[ "$(wc -l < "$1")" -eq 2 ] && awk -F"\t" "NF != 5 { exit 1 }" "$1"' _ "$work/docs.out"
check "browse shows a hostile entry escaped" grep -qF 'a\tfake\tcols\nsecond line\x1b]0;t\x07%1' "$work/docs.out"

if [ "$failures" -ne 0 ]; then
  for f in "$work"/*.out "$work"/*.err "$work"/*.log; do echo "== $f"; cat -v "$f"; done
  exit 1
fi
echo "all checks passed"
