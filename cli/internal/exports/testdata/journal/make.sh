#!/usr/bin/env bash
# Makes the journal fixtures here (see README): each an ext4 image copied
# while the kernel had it mounted, so that its last changes sit committed in
# the journal and not yet in their home blocks, compressed with zstd; and
# beside it NAME.sums, what the kernel's mount of that copy holds.
#
#   make.sh
#
# Needs root (loop mounts), e2fsprogs, zstd, sha256sum and python3.
# Exit status 77 means "cannot run here". Timing decides what the journal
# holds: a copy that does not need recovery stops the script; run it again.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "make.sh: loop mounts need root" >&2; exit 77; }
for t in mkfs.ext4 mke2fs tune2fs dumpe2fs losetup zstd sha256sum python3; do
  command -v "$t" >/dev/null || { echo "make.sh: $t not found" >&2; exit 77; }
done
work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$mnt"
loops=()
cleanup() {
  umount "$mnt" 2>/dev/null || true
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Distinct lines (every block differs from every other), compressible.
text() { seq -f "$1 %g: a line of a file that the test changes" 1 "$2"; }

# manifest DIR: what a mounted tree holds (see ../manifest.sh).
. "$here/../manifest.sh"

# copy NAME IMAGE: copies the image while it is mounted on $mnt, a moment
# after the last change (the journal commits every second), then unmounts.
copy() {
  sleep 3
  cp --sparse=always "$2" "$work/$1.img"
  umount "$mnt"
  dumpe2fs -h "$work/$1.img" 2>/dev/null | grep -q needs_recovery ||
    { echo "make.sh: $1: the copy does not need recovery; run again" >&2; exit 1; }
}

# finish NAME [noload]: records what the kernel's mount of a scratch copy
# holds (with its journal replayed, or, with noload, as its home blocks
# stand: for the journals that cannot be replayed), and compresses the copy.
finish() {
  local s=$work/scratch
  cp --sparse=always "$work/$1.img" "$s"
  if [ "${2:-}" = noload ]; then
    mount -o ro,noload,loop "$s" "$mnt"
  else
    # A writable loop device: the mount replays the journal onto it.
    local l
    l=$(losetup -f --show "$s")
    loops+=("$l")
    mount -o ro "$l" "$mnt"
  fi
  manifest "$mnt" >"$here/$1.sums"
  umount "$mnt"
  zstd -19 -q -f "$work/$1.img" -o "$here/$1.img.zst"
  python3 "$here/jbd2.py" "$work/$1.img" list >"$here/$1.log" 2>&1 || true
}

# A volume made from a folder: A, D/f1..f3, keep.txt and a link.
populate() {
  rm -rf "$work/src"
  mkdir -p "$work/src/D"
  text A 3000 >"$work/src/A"
  for i in 1 2 3; do text "f$i" 200 >"$work/src/D/f$i"; done
  text keep 50 >"$work/src/keep.txt"
  ln -s keep.txt "$work/src/link"
}

# The changes of the issue's account, over several transactions: /A
# deleted, /B written (it takes A's freed blocks), D/f4 added, D/f1
# deleted, D/f2 rewritten, a link and a folder added.
change() {
  rm "$mnt/A"
  sleep 1.5
  text B 3000 >"$mnt/B"
  sleep 1.5
  text f4 100 >"$mnt/D/f4"
  rm "$mnt/D/f1"
  text f2-new 300 >"$mnt/D/f2"
  ln -s D/f4 "$mnt/newlink"
  mkdir "$mnt/E"
  text x 10 >"$mnt/E/x"
}

# ordered-v3: 4 KiB blocks, mkfs.ext4's defaults (64bit, metadata_csum:
# a 64-bit journal with checksums v3), ordered data.
populate
mkfs.ext4 -q -F -b 4096 -d "$work/src" "$work/live" 8M
mount -o loop,commit=1,nodelalloc "$work/live" "$mnt"
change
copy ordered-v3 "$work/live"
finish ordered-v3

# torn: the same copy, the commit block of its last transaction zeroed.
cp "$work/ordered-v3.img" "$work/torn.img"
python3 "$here/jbd2.py" "$work/torn.img" tear
finish torn

# damaged: the same copy, a byte of its first descriptor block changed:
# a committed transaction whose descriptor does not match its checksum
# (the kernel refuses to mount it; the home blocks are what is read).
cp "$work/ordered-v3.img" "$work/damaged.img"
python3 "$here/jbd2.py" "$work/damaged.img" damage
finish damaged noload

# revoke: a folder's block, journalled when its entries were removed, is
# freed with the folder (a revoke record) and taken by a new file whose
# data is written in place (the volume is full otherwise): replayed without
# the revoke, the folder's old block would overwrite the file.
rm -rf "$work/src"
mkdir -p "$work/src/R"
for i in $(seq 1 60); do text "r$i" 1 >"$work/src/R/entry-with-a-long-name-$i"; done
text keep 50 >"$work/src/keep.txt"
mkfs.ext4 -q -F -b 4096 -d "$work/src" "$work/live" 8M
mount -o loop,commit=1,nodelalloc "$work/live" "$mnt"
dd if=/dev/zero of="$mnt/fill" bs=4096 status=none 2>/dev/null || true
sync
sleep 1.5
rm "$mnt"/R/*
sleep 1.5
rmdir "$mnt/R"
sleep 1.5
text N 100 >"$mnt/N"
copy revoke "$work/live"
finish revoke

# escaped: 1 KiB blocks, no 64bit and no metadata_csum (a 32-bit journal
# without checksums), data=journal: file data goes through the journal,
# and blocks that begin with the journal's magic number are escaped there.
populate
mkfs.ext4 -q -F -b 1024 -O ^64bit,^metadata_csum -d "$work/src" "$work/live" 8M
mount -o loop,commit=1,data=journal "$work/live" "$mnt"
change
python3 -c '
import sys
block = bytes.fromhex("c03b3998") + b"a block that begins with the journal magic".ljust(1020, b".")
sys.stdout.buffer.write(b"".join(block[:-4] + b"%04d" % i for i in range(16)))' >"$mnt/magic"
copy escaped "$work/live"
finish escaped

# v1-checksum: no metadata_csum, mounted with journal_checksum: the
# journal's version 1 checksum (a CRC-32 of each transaction in its commit block).
populate
mkfs.ext4 -q -F -b 4096 -O ^metadata_csum -d "$work/src" "$work/live" 8M
mount -o loop,commit=1,nodelalloc,journal_checksum "$work/live" "$mnt"
change
copy v1-checksum "$work/live"
finish v1-checksum

# block-mapped: made as ext3 (its journal block-mapped), extents turned on
# and its folders converted to them (the journal stays block-mapped), every
# file written under the kernel's ext4.
populate
mkfs.ext3 -q -F -b 1024 "$work/live" 8M
tune2fs -O extents "$work/live" >/dev/null
e2fsck -fy -E bmap2extent "$work/live" >/dev/null 2>&1 || [ $? -le 1 ]
mount -t ext4 -o loop,commit=1,nodelalloc "$work/live" "$mnt"
cp -a "$work/src/." "$mnt/"
sleep 1.5
change
copy block-mapped "$work/live"
finish block-mapped

# external: the journal on a device of its own, which the image does not hold.
populate
truncate -s 8M "$work/jdev"
mke2fs -q -F -O journal_dev -b 4096 "$work/jdev"
jl=$(losetup -f --show "$work/jdev")
loops+=("$jl")
mkfs.ext4 -q -F -b 4096 -J device="$jl" -d "$work/src" "$work/live" 8M
mount -o loop,commit=1,nodelalloc,journal_path="$jl" "$work/live" "$mnt"
change
copy external "$work/live"
finish external noload

# fast-commit: a journal with fast commits (fsync writes them).
populate
mkfs.ext4 -q -F -b 4096 -O fast_commit -d "$work/src" "$work/live" 8M
mount -o loop,commit=1,nodelalloc "$work/live" "$mnt"
change
text fsynced 40 | dd of="$mnt/fsynced" conv=fsync status=none
copy fast-commit "$work/live"
finish fast-commit noload
echo "make.sh: done"
