#!/bin/sh
# `vorn export open` throughput on a 1 GiB volume, as a ratio to `dd` copying
# the same bytes to the same disk (conv=fsync: both end with the data on
# stable storage). Both read sources that were just written, so both read
# from the page cache; the best of several runs counts.
#
#   bench/export_open/run.sh <build dir> [work dir] [runs] [block bytes]
#
# Prints MB/s of each and the ratio open/copy, for a volume of random data
# (every block written) and for a mostly empty one (zero blocks skipped).
set -eu
build=${1:?usage: run.sh <build dir> [work dir] [runs] [block bytes]}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-open-XXXXXX")}
runs=${3:-5}
bs=${4:-1048576}
vorn=$build/cli/main/vorn
make=$build/bench/export_open/export_bench_make
size=$((1024 * 1024 * 1024))
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# best <command...>: the shortest wall time of $runs runs, in seconds.
best() {
  b=""
  i=0
  while [ $i -lt "$runs" ]; do
    rm -f "$work/out.img"
    sync
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
    i=$((i + 1))
  done
  echo "$b"
}

one() {
  name=$1 src=$2
  rm -rf "$work/bundle"
  "$make" "$src" "$work/bundle" "$bs" >/dev/null
  sync
  copy=$(best dd if="$src" of="$work/out.img" bs=4M conv=fsync)
  open=$(best "$vorn" export open "$work/bundle" --out "$work/out.img" -q)
  cmp "$src" "$work/out.img"
  printf '%-8s copy %7.1f MB/s   open %7.1f MB/s   open/copy %.2f\n' "$name" \
    "$(echo "$size / $copy / 1000000" | bc -l)" "$(echo "$size / $open / 1000000" | bc -l)" \
    "$(echo "$copy / $open" | bc -l)"
}

head -c $size /dev/urandom > "$work/random.img"
one random "$work/random.img"
rm -f "$work/random.img"

# Mostly empty: 64 MiB of data spread over the volume, the rest zero.
truncate -s $size "$work/sparse.img"
i=0
while [ $i -lt 16 ]; do
  head -c $((4 * 1024 * 1024)) /dev/urandom | dd of="$work/sparse.img" bs=1M seek=$((i * 64)) conv=notrunc status=none
  i=$((i + 1))
done
one sparse "$work/sparse.img"
