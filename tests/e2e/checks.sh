# Named checks for the end-to-end scripts. Source this file; `failures` counts the failed ones.
failures=0

# check DESCRIPTION COMMAND...: runs the command and prints "ok" or "FAIL" with the description.
check() {
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
