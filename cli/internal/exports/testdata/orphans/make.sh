#!/usr/bin/env bash
# Makes the orphan-list fixtures here (see README): ext4 images copied while
# the kernel had them mounted and a program was extending a file with
# O_DIRECT writes, so that the copy holds that file half-way (its blocks
# written, its size not yet raised, on the orphan list) and a file removed
# while still open; compressed with zstd; and beside each NAME.sums, what
# the kernel's mount of that copy holds once its recovery finished them.
#
#   make.sh
#
# Needs root (loop mounts), e2fsprogs, zstd, sha256sum and python3. Exit
# status 77 means "cannot run here". Timing decides what a copy holds: each
# is taken again until the kernel's mount of it says it cut a file back and
# let go of one removed while open, at most 40 times.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "make.sh: loop mounts need root" >&2; exit 77; }
for t in mkfs.ext4 e2fsck losetup zstd sha256sum python3 dmesg; do
  command -v "$t" >/dev/null || { echo "make.sh: $t not found" >&2; exit 77; }
done
py=${PYTHON:-python3}
work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$mnt"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  umount "$mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# manifest DIR: what a mounted tree holds (see ../manifest.sh).
. "$here/../manifest.sh"

# attempt NAME BLOCKSIZE FEATURES: one copy taken while the writers run;
# true when the kernel's recovery of it cut a file back and let one go.
attempt() {
  local name=$1 bs=$2 features=$3
  rm -f "$work/live"
  mkfs.ext4 -q -F -b "$bs" -O "$features" "$work/live" 16M
  mount -o loop,commit=1 "$work/live" "$mnt"
  mkdir "$mnt/docs"
  seq -f "a line %g of a file that stays as it is" 1 2000 >"$mnt/docs/kept.txt"
  "$py" "$here/writer.py" hold "$mnt/held" & pids=($!)
  "$py" "$here/writer.py" extend "$mnt/log" & pids+=($!)
  # Once both are at work (the held file's name is gone), a moment later.

  until [ -e "$mnt/log" ] && [ ! -e "$mnt/held" ]; do sleep 0.1; done
  sleep "$(shuf -i 15-30 -n 1 | sed 's/^\(.\)/\1./')"
  cp --sparse=always "$work/live" "$work/$name.img"
  kill "${pids[@]}"; wait "${pids[@]}" 2>/dev/null || true; pids=()
  umount "$mnt"
  # The reference: a scratch copy mounted read-only on a writable loop
  # device, where the kernel replays the journal and finishes the orphans.
  cp --sparse=always "$work/$name.img" "$work/scratch"
  local loop mark said
  loop=$(losetup -f --show "$work/scratch")
  mark="vorn-orphans-$name-$RANDOM$RANDOM"
  echo "$mark" >/dev/kmsg
  mount -o ro "$loop" "$mnt"
  manifest "$mnt" >"$work/$name.sums"
  umount "$mnt"
  losetup -d "$loop"
  said=$(dmesg | sed -n "/$mark/,\$p")
  e2fsck -fn "$work/scratch" >/dev/null 2>&1 || return 1
  grep -q "1 truncate cleaned up" <<<"$said" && grep -q "1 orphan inode deleted" <<<"$said"
}

# make NAME BLOCKSIZE FEATURES
make() {
  for i in $(seq 1 40); do
    if attempt "$@"; then
      cp "$work/$1.sums" "$here/$1.sums"
      zstd -19 -q -f "$work/$1.img" -o "$here/$1.img.zst"
      echo "make.sh: $1 after $i copies"
      return
    fi
  done
  echo "make.sh: $1: no copy caught the writes half-way; run again" >&2
  exit 1
}

make extend-4k 4096 ^orphan_file
make extend-4k-orphan-file 4096 orphan_file
make extend-1k 1024 ^orphan_file
make extend-1k-orphan-file 1024 orphan_file
echo "make.sh: done"
