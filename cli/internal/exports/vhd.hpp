// The footer of a fixed-size VHD disk: 512 bytes after the raw image make the
// file both the raw image and a fixed hard disk image of the same size, as
// the published Virtual Hard Disk Image Format Specification defines it (all
// numbers big-endian):
//
//   0 cookie "conectix"     8 features 2            12 version 0x00010000
//  16 data offset ~0 (none) 24 time stamp (since 2000-01-01 UTC)
//  28 creator "vorn"        32 creator version 0x00010000   36 host OS "Wi2k"
//  40 original size         48 current size         56 cylinders (2)
//  58 heads (1)             59 sectors per track (1) 60 disk type 2 (fixed)
//  64 checksum: one's complement of the byte sum, taken with this field zero
//  68 unique id (16 random bytes)  84 saved state 0  85..511 zero
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

inline constexpr std::size_t kVHDFooterSize = 512;
// The largest disk a VHD describes: 0xFF000000 sectors of 512 bytes (2040 GiB).
inline constexpr std::int64_t kMaxVHDSize = std::int64_t{0xFF000000} * 512;

struct VHDGeometry {
  std::uint16_t cylinders = 0;
  std::uint8_t heads = 0;
  std::uint8_t sectorsPerTrack = 0;
  bool operator==(const VHDGeometry&) const = default;
};

// The cylinder-head-sector rule of the format for an image of `size` bytes.
VHDGeometry vhdGeometry(std::int64_t size);

using VHDFooterBytes = std::array<std::uint8_t, kVHDFooterSize>;

// The footer for an image of `size` bytes, stamped `now` (seconds since the
// Unix epoch) with a fresh unique id from the system's random source.
VHDFooterBytes VHDFooter(std::int64_t size, std::time_t now);
VHDFooterBytes VHDFooter(std::int64_t size);

// The footer's checksum: one's complement of the sum of its bytes, the
// checksum field (64..67) counted as zero.
std::uint32_t vhdChecksum(const VHDFooterBytes& footer);

// The size a VHD of an image of `size` bytes records: whole 512-byte sectors.
inline std::int64_t vhdImageSize(std::int64_t size) { return (size + 511) / 512 * 512; }

// Ends the disk open as fd (diskSize bytes, holding the image of imageSize
// bytes from its start) with the footer: zeros from the image's end to the
// next whole sector, then the footer in the disk's last 512 bytes, which is
// where a VHD reader looks for it. So the disk must hold exactly the padded
// image and the footer (checkVHDDisk); any other size is refused, nothing
// written. Returns the padded image size the footer records.
// Whether a disk of diskSize bytes, named `what` in the error, can take the
// image and its footer at its end:
//   "<what> holds N bytes; with a VHD footer it must hold exactly K (the
//    image's M bytes and the 512-byte footer at its end)"
sys::Status checkVHDDisk(const std::string& what, std::int64_t imageSize, std::int64_t diskSize);
sys::Result<std::int64_t> EndDiskWithVHDFooter(int fd, const std::string& path, std::int64_t imageSize,
                                               std::int64_t diskSize);

// Appends the footer to the existing file at path. A file whose size is not
// a whole number of 512-byte sectors is first padded with zeros to the next
// one (a VHD is whole sectors; its readers find the footer in the last one),
// and the footer records the padded size, which is returned. A file larger
// than kMaxVHDSize is refused:
//   "<path> is <n> bytes; a VHD holds at most 2190433320960 bytes (2040 GiB)"
sys::Result<std::int64_t> AppendVHDFooter(const std::string& path);
// The same for the image open for writing as fd (named path in errors).
sys::Result<std::int64_t> AppendVHDFooter(int fd, const std::string& path);

}  // namespace vorn::exports
