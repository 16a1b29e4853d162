#!/usr/bin/env bash
# nothing.sh PROGRAM: the checks on built programs fail on a copy of PROGRAM
# that gives them nothing to read (no symbols, no dynamic section), and
# pass on PROGRAM itself, so a pass means something was checked.
set -euo pipefail -f
program=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
${STRIP:-strip} -o "$work/stripped" "$program"
${OBJCOPY:-objcopy} --only-section=.text "$program" "$work/no-dynamic" 2>/dev/null

status=0
# expect CODE WHAT COMMAND...: COMMAND exits CODE, and says WHAT when it fails.
expect() {
  local code=$1 what=$2 err got=0
  shift 2
  err=$("$@" 2>&1 >/dev/null) || got=$?
  if [ "$got" != "$code" ] || { [ "$code" != 0 ] && ! grep -qF "$what" <<<"$err"; }; then
    echo "FAIL: $* exited $got (want $code${what:+, saying \"$what\"}): $err" >&2
    status=1
  fi
}
expect 0 "" "$here/streams.sh" "$program"
expect 1 "has no symbols to check" "$here/streams.sh" "$work/stripped"
expect 0 "" "$here/needed.sh" "$program" "" ""
expect 1 "has no dynamic section to check" "$here/needed.sh" "$work/no-dynamic" "" ""
exit $status
