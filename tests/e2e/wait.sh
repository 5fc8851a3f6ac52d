# shellcheck shell=bash
# The one wait of the shell tests: poll a condition until it holds or its time runs out. Source it.

# wait_until [--every S] [--while-alive PID] SECONDS DESCRIPTION COMMAND...
# Runs COMMAND (in this shell, so that it may set variables) until it succeeds, every S seconds
# (0.1 by default), and at least once however short SECONDS is. Past SECONDS it says what it
# waited for on stderr and returns 1; with --while-alive it gives up as soon as PID has ended.
wait_until() {
  # Prefixed names: COMMAND sees this function's locals, and may set its own variables.
  local _wu_every=0.1 _wu_alive=
  while :; do
    case $1 in
      --every) _wu_every=$2; shift 2 ;;
      --while-alive) _wu_alive=$2; shift 2 ;;
      *) break ;;
    esac
  done
  local _wu_limit=$1 _wu_what=$2; shift 2
  local _wu_now=${EPOCHREALTIME//[!0-9]/}
  local _wu_deadline=$((_wu_now + _wu_limit * 1000000))
  while :; do
    "$@" && return 0
    if [ -n "$_wu_alive" ] && ! kill -0 "$_wu_alive" 2>/dev/null; then
      echo "process $_wu_alive ended while waiting for $_wu_what" >&2
      return 1
    fi
    _wu_now=${EPOCHREALTIME//[!0-9]/}
    if [ "$_wu_now" -ge "$_wu_deadline" ]; then
      echo "timed out after ${_wu_limit}s waiting for $_wu_what" >&2
      return 1
    fi
    sleep "$_wu_every"
  done
}

_has_line() { grep -qaE "$2" "$1" 2>/dev/null; }

# wait_for FILE PATTERN [SECONDS]: until a line of FILE matches the extended regex (10 s by
# default); past that the file is shown on stderr.
wait_for() {
  local file=$1 pattern=$2 limit=${3:-10}
  wait_until "$limit" "/$pattern/ in $file" _has_line "$file" "$pattern" && return 0
  cat "$file" >&2 2>/dev/null
  return 1
}

# has_ended PID: the process is gone (reaped, or never ours to reap and exited).
has_ended() { ! kill -0 "$1" 2>/dev/null; }
