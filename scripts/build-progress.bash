# Sourced by scripts/demo and scripts/run: reads ninja's output on standard
# input and prints how far the build is, "build: step N of M", on standard
# output: in place on a terminal, else a line about every tenth of the way.
# With the argument --quiet-when-done, an up-to-date build prints nothing.
build_progress() {
  local line done total shown=0 tty=false
  [ -t 1 ] && tty=true
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    if $tty; then
      printf '\r  build: step %s of %s' "$done" "$total"
    elif [ $((done * 10 / total)) -gt "$shown" ] || [ "$done" -eq 1 ]; then
      shown=$((done * 10 / total))
      printf '  build: step %s of %s\n' "$done" "$total"
    fi
  done
  if $tty && [ -n "${total:-}" ]; then printf '\n'; fi
  [ -n "${total:-}" ] || [ "${1:-}" = --quiet-when-done ] || printf '  build: nothing to do\n'
  return 0
}
