// Disks written in place: opened by us alone, their size, and ranges of them
// set to zero.
#pragma once

#include <cstdint>
#include <string>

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

// The size in bytes of the disk open as fd (BLKGETSIZE64; on macOS the block
// count times the block size).
Result<std::int64_t> diskSize(int fd, const std::string& path);

// Sets [from, to) of the disk open as fd to zero in the disk itself where the
// system offers it (BLKZEROOUT: the device's own zeroing, or the kernel
// writing zeros). from and to must be multiples of 512. An error (ENOTTY,
// EOPNOTSUPP, ...) means nothing may be assumed of the range: the caller
// writes the zeros itself.
Status zeroDiskRange(int fd, std::int64_t from, std::int64_t to);

}  // namespace vorn::sys
