#!/usr/bin/env bash
# needed.sh PROGRAM ONLY NOT: checks the shared libraries PROGRAM names in its
# dynamic section (DT_NEEDED) against what its build declares. ONLY, when not
# empty, is the whole list it may name; NOT lists libraries it must not name.
# Both are space-separated library names or prefixes ending in "*"
# ("libfmt.so*").
set -euo pipefail -f
program=$1 only=$2 not=$3
readelf=${READELF:-readelf}

dynamic=$(LC_ALL=C "$readelf" -d --wide "$program")
# readelf says "There is no dynamic section" and exits 0: nothing was checked.
if ! grep -q '^Dynamic section at offset' <<<"$dynamic"; then
  echo "$(basename "$program") has no dynamic section to check" >&2
  exit 1
fi
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
matches() {  # matches LIB PATTERNS...
  local lib=$1 p
  shift
  for p in "$@"; do
    # shellcheck disable=SC2053
    [[ $lib == $p ]] && return 0
  done
  return 1
}
status=0
for lib in $needed; do
  if [ -n "$not" ] && matches "$lib" $not; then
    echo "$(basename "$program") needs $lib, which its build says it does not" >&2
    status=1
  elif [ -n "$only" ] && ! matches "$lib" $only; then
    echo "$(basename "$program") needs $lib; its build allows only: $only" >&2
    status=1
  fi
done
echo "$(basename "$program") needs:" $needed
exit $status
