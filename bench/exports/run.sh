#!/bin/sh
# The export commands as whole programs against the standard tools on the
# same data, as medians of pairwise ratios (ours / tool: below 1 is faster):
#
#   open    `vorn export open` against `cp` of the image it writes (+ sync)
#   verify  `vorn export verify` against `sha256sum -c SHA256SUMS`
#   extract `vorn export extract --image` against `debugfs -R "rdump / DIR"`
#           of the same ext4 image (many small files and some large ones)
#
# for bundles of 200-byte, 64 KiB and 1 MiB blocks, stored as they are and
# zstd-compressed, and a mostly empty 1 GiB volume. Wall time and CPU time
# (user + system) are both given: on a loaded machine a ratio of wall times
# alone favours whichever side needs fewer cores.
#
#   bench/exports/run.sh [build dir] [work dir] [runs] [only: open|extract]
#
# The in-process throughput bench (Verify and ReadBlock against sha256sum and
# zstd -d) is the exports_bench binary next to this script.
set -eu
build=$(cd "${1:-build}" && pwd)
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")}
runs=${3:-5}
only=${4:-}
vorn=$build/cli/main/vorn
make=$build/bench/exports/export_bench_make
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

# time1 <out file> <command...>: appends "wall cpu" of one run.
time1() {
  out=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$out.t" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$out.t" >>"$out"
}

# pair <label> <ours...> -- <tool...>: runs them in turn, prints the medians.
pair() {
  label=$1
  shift
  a="" b=""
  for w in "$@"; do
    shift
    [ "$w" = -- ] && break
    a="$a '$w'"
  done
  for w in "$@"; do b="$b '$w'"; done
  rm -f A B
  eval "time1 A $a" && eval "time1 B $b"  # warm-up, not counted
  rm -f A B
  i=0
  while [ $i -lt "$runs" ]; do
    eval "time1 A $a"
    eval "time1 B $b"
    i=$((i + 1))
  done
  paste A B | python3 -c '
import statistics, sys
rows = [list(map(float, l.split())) for l in sys.stdin]
med = lambda xs: statistics.median(xs)
aw, ac, bw, bc = (med([r[i] for r in rows]) for i in range(4))
rw = med([r[0] / r[2] for r in rows]); rc = med([r[1] / max(r[3], 1e-3) for r in rows])
print(f"%-22s ours %7.2fs wall %7.2fs cpu   tool %7.2fs wall %7.2fs cpu   ratio wall %5.2f  cpu %5.2f" % (sys.argv[1], aw, ac, bw, bc, rw, rc))
' "$label"
}

# Text-like data (base64 of random bytes: zstd stores it in about 3/4).
head -c 402653184 /dev/urandom | base64 -w0 >text.img
head -c 14000000 text.img >small.img
truncate -s 1G sparse.img
i=0
while [ $i -lt 16 ]; do
  head -c 4194304 text.img | dd of=sparse.img bs=1M seek=$((i * 64)) conv=notrunc status=none
  i=$((i + 1))
done

extract() {
  mkdir -p tree/many tree/big
  i=0
  while [ $i -lt 3000 ]; do
    head -c $((i * 37 % 20000 + 1)) text.img >tree/many/f$i
    i=$((i + 1))
  done
  i=0
  while [ $i -lt 8 ]; do
    dd if=text.img of=tree/big/b$i bs=1M count=16 skip=$((i * 16)) status=none
    i=$((i + 1))
  done
  truncate -s 1G fs.img
  mke2fs -q -F -t ext4 -d tree fs.img
  rm -rf tree
  pair "extract ext4 image" sh -c "rm -rf x && exec $vorn export extract --image fs.img --to x -q" -- \
    sh -c "rm -rf r && mkdir r && exec debugfs -R \"rdump / r\" fs.img"
  diff -r --no-dereference x r >/dev/null || { echo "extract and rdump differ" >&2; exit 1; }
}

if [ "$only" = extract ]; then
  extract
  exit 0
fi

for spec in "small.img 200" "text.img 65536" "text.img 1048576"; do
  set -- $spec
  for c in plain zstd; do
    rm -rf bundle out.img copy.img
    "$make" "$1" bundle "$2" "$c" >/dev/null
    part=$(ls -d bundle/*)
    sync
    pair "open   $2 $c" "$vorn" export open "$part" --out out.img -q -- sh -c "cp $1 copy.img && sync copy.img"
    cmp -s "$1" out.img || { echo "open wrote a different image" >&2; exit 1; }
    pair "verify $2 $c" "$vorn" export verify "$part" -q -- sh -c "cd $part && sha256sum --quiet -c SHA256SUMS"
  done
done
rm -rf bundle
"$make" sparse.img bundle 1048576 zstd >/dev/null
pair "open   mostly empty" "$vorn" export open "$(ls -d bundle/*)" --out out.img -q -- sh -c "cp sparse.img copy.img && sync copy.img"
[ "$only" = open ] || extract
