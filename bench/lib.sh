# Shared by the benchmark scripts (bash): wall-clock timing.
#
# best CMD...: the shortest wall time, in seconds, of $runs runs of CMD, each
# after `reset` (which the script defines: it clears what a run leaves).
now() { date +%s.%N; }
best() {
  local b="" t0 t1 t
  for _ in $(seq "$runs"); do
    reset
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
