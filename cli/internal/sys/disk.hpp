// Disks written in place: opened by us alone, their size, and ranges of them
// set to zero.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/internal/sys/error.hpp"
#include "cli/internal/sys/fd.hpp"

namespace vorn::sys {

// Opens the disk (block device) at path for writing, by us alone: a disk
// that is mounted (or any of its partitions), or held open exclusively by
// another program, is refused with an error carrying an Errno EBUSY cause
// ("open <path>: Device or resource busy"). On Linux the kernel's exclusive
// open (O_EXCL on a block device) does this; on macOS the mounted file
// systems are looked through for the disk and its slices. Anything but a
// block device is refused ("<path> is not a disk").
Result<Fd> openDiskExclusive(const std::string& path);
// The same for the disk named `name` in the folder open as dirfd (path in
// errors).
Result<Fd> openDiskExclusive(int dirfd, const std::string& name, const std::string& path);

// The size in bytes of the disk open as fd (BLKGETSIZE64; on macOS the block
// count times the block size).
Result<std::int64_t> diskSize(int fd, const std::string& path);

// Sets [from, to) of the disk open as fd to zero in the disk itself where the
// system offers it (BLKZEROOUT: the device's own zeroing, or the kernel
// writing zeros). from and to must be multiples of 512. An error (ENOTTY,
// EOPNOTSUPP, ...) means nothing may be assumed of the range: the caller
// writes the zeros itself.
Status zeroDiskRange(int fd, std::int64_t from, std::int64_t to);

// A file that a disk reads its blocks from: what a loop device was set up
// over.
struct Backing {
  std::string path;  // as the system names it (renamed or removed since, maybe)
  dev_t dev = 0;     // the file itself: its file system and inode
  ino_t ino = 0;
};

// The files the disk open as fd reads from: for a loop device the file it
// was set up over (the device's own answer, LOOP_GET_STATUS64); for a
// partition, its disk's; for a device that maps others (device-mapper,
// software RAID), theirs, at any depth. A disk backed by no file (a real
// one, a loop device set up over nothing) gives none. An error when the
// system does not say ("cannot tell what <path> reads from: ..."), as where
// /sys is not there, or on macOS.
Result<std::vector<Backing>> diskBacking(int fd, const std::string& path, const std::string& sysRoot = "/sys");

}  // namespace vorn::sys
