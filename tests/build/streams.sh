#!/usr/bin/env bash
# streams.sh PROGRAM: fails when PROGRAM builds the standard streams
# (std::cout and its kin) at start. A file that includes <iostream> gets an
# ios_base::Init object, whose construction sets up the whole locale before
# main; vorn writes through fmt and std::FILE and starts without it.
set -euo pipefail -f
program=$1
nm=${NM:-nm}
symbols=$("$nm" "$program")
# nm says "no symbols" of a stripped program and exits 0: nothing was checked.
if ! grep -q . <<<"$symbols"; then
  echo "$(basename "$program") has no symbols to check" >&2
  exit 1
fi
if grep -q '_ZNSt8ios_base4InitC[12]Ev' <<<"$symbols"; then
  echo "$(basename "$program") sets up the standard streams at start: one of its files includes <iostream>" >&2
  exit 1
fi
echo "$(basename "$program") starts without the standard streams"
