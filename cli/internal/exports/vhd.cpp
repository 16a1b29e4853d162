/*
 * Turns a raw disk image into a fixed VHD by building a 512-byte footer and writing it after the
 * image's last whole sector. VHDFooter fills the footer from a size and a time, with the geometry
 * worked out by vhdGeometry and the checksum taken last. AppendVHDFooter grows a file to make
 * room, while EndDiskWithVHDFooter writes into a disk that must already have the exact size. Both
 * refuse an oversized image before they write, and return the padded size.
 */
#include "cli/internal/exports/vhd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <sodium.h>

#include <string>

#include "cli/internal/sys/fd.hpp"

namespace vorn::exports {

namespace {

// 2000-01-01T00:00:00Z as a Unix time.
constexpr std::time_t kVHDEpoch = 946684800;

// Fills from the last byte back to the first, so the number lands big-endian: put(f, 60, 2, 4)
// stores 00 00 00 02. Bits above the given width are dropped.
void put(VHDFooterBytes& f, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--, v >>= 8) f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
}

void putText(VHDFooterBytes& f, std::size_t at, std::string_view s) {
  std::copy(s.begin(), s.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

VHDGeometry vhdGeometry(std::int64_t size) {
  std::int64_t total = std::max<std::int64_t>(size, 0) / 512;
  // The cap keeps the cylinder count within its 16 bits: at 255 sectors and 16 heads it comes to
  // at most 65535.
  total = std::min<std::int64_t>(total, std::int64_t{65535} * 16 * 255);
  std::int64_t spt, heads, cth;
  if (total >= std::int64_t{65535} * 16 * 63) {
    spt = 255;
    heads = 16;
    cth = total / spt;
  } else {
    spt = 17;
    cth = total / spt;
    // Enough heads to keep cylinders within 1024, but at least 4. For 26738688 bytes: 52224
    // sectors / 17 = 3072, which needs 3 heads, so 4 are used and 768 cylinders result.
    heads = std::max<std::int64_t>((cth + 1023) / 1024, 4);
    if (cth >= heads * 1024 || heads > 16) {
      spt = 31;
      heads = 16;
      cth = total / spt;
    }
    // Tested again because 31 sectors per track may still be too few: 1048320 sectors / 31 =
    // 33816, over 16 * 1024, so 63 is taken, giving 16640 / 16 = 1040 cylinders.
    if (cth >= heads * 1024) {
      spt = 63;
      heads = 16;
      cth = total / spt;
    }
  }
  return {static_cast<std::uint16_t>(cth / heads), static_cast<std::uint8_t>(heads), static_cast<std::uint8_t>(spt)};
}

std::uint32_t vhdChecksum(const VHDFooterBytes& footer) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < footer.size(); i++)
    if (i < 64 || i >= 68) sum += footer[i];
  return ~sum;
}

VHDFooterBytes VHDFooter(std::int64_t size, std::time_t now) {
  VHDFooterBytes f{};
  const auto usize = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  putText(f, 0, "conectix");
  put(f, 8, 0x00000002, 4);
  put(f, 12, 0x00010000, 4);
  put(f, 16, ~std::uint64_t{0}, 8);
  put(f, 24, static_cast<std::uint32_t>(now - kVHDEpoch), 4);
  putText(f, 28, "vorn");
  put(f, 32, 0x00010000, 4);
  putText(f, 36, "Wi2k");
  put(f, 40, usize, 8);
  put(f, 48, usize, 8);
  VHDGeometry g = vhdGeometry(size);
  put(f, 56, g.cylinders, 2);
  f[58] = g.heads;
  f[59] = g.sectorsPerTrack;
  put(f, 60, 2, 4);
  // Must come before randombytes_buf. It returns 1 when the library is already set up, so only a
  // negative result is a failure.
  if (sodium_init() < 0) std::abort();  // no random source: nothing can be made safely
  randombytes_buf(f.data() + 68, 16);
  f[84] = 0;
  // Has to stay the last field written, since the sum covers the others, random id included.
  put(f, 64, vhdChecksum(f), 4);
  return f;
}

VHDFooterBytes VHDFooter(std::int64_t size) { return VHDFooter(size, std::time(nullptr)); }

sys::Status checkVHDDisk(const std::string& what, std::int64_t imageSize, std::int64_t diskSize) {
  const std::int64_t padded = vhdImageSize(imageSize);
  const std::int64_t want = padded + static_cast<std::int64_t>(kVHDFooterSize);
  if (diskSize == want) return {};
  return sys::fail(fmt::format("{} holds {} bytes; with a VHD footer it must hold exactly {} (the image's {} bytes "
                               "and the {}-byte footer at its end)",
                               what, diskSize, want, padded, kVHDFooterSize));
}

sys::Result<std::int64_t> EndDiskWithVHDFooter(int fd, const std::string& path, std::int64_t imageSize,
                                               std::int64_t diskSize) {
  const std::int64_t padded = vhdImageSize(imageSize);
  // Checked before the first write, so a disk of the wrong size is left untouched. An image of
  // 1000 bytes pads to 1024 and needs a disk of 1536.
  if (auto st = checkVHDDisk(path, imageSize, diskSize); !st) return std::unexpected(st.error());
  if (padded > kMaxVHDSize)
    return sys::fail(fmt::format("{} is {} bytes; a VHD holds at most {} bytes (2040 GiB)", path, imageSize, kMaxVHDSize));
  // The padding and the footer in one write: the disk's last sectors.
  std::string tail(static_cast<std::size_t>(padded - imageSize), '\0');
  const VHDFooterBytes f = VHDFooter(padded);
  tail.append(reinterpret_cast<const char*>(f.data()), f.size());
  std::size_t done = 0;
  while (done < tail.size()) {
    ssize_t w = ::pwrite(fd, tail.data() + done, tail.size() - done, static_cast<off_t>(imageSize) + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO rather than retried forever.
    if (w <= 0) return sys::fail(sys::errnoError("write " + path, w < 0 ? errno : EIO));
    done += static_cast<std::size_t>(w);
  }
  return padded;
}

sys::Result<std::int64_t> AppendVHDFooter(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return sys::fail(sys::errnoError("open " + path, errno));
  auto size = AppendVHDFooter(fd.get(), path);
  if (!size) return size;
  // Closed by hand because a delayed write error may surface only here.
  if (::close(fd.release()) != 0) return sys::fail(sys::errnoError("close " + path, errno));
  return size;
}

sys::Result<std::int64_t> AppendVHDFooter(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys::fail(sys::errnoError("stat " + path, errno));
  // A VHD is whole sectors: a raw image that ends inside a sector is padded
  // with zeros to the next one first, and the footer describes that size.
  constexpr std::int64_t kSector = 512;
  const std::int64_t size = (static_cast<std::int64_t>(st.st_size) + kSector - 1) / kSector * kSector;
  // Tested before ftruncate, so a refused file keeps its size.
  if (size > kMaxVHDSize)
    return sys::fail(fmt::format("{} is {} bytes; a VHD holds at most {} bytes (2040 GiB)", path, st.st_size, kMaxVHDSize));
  if (size != st.st_size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return sys::fail(sys::errnoError("truncate " + path, errno).wrap("cannot pad the image to a whole sector"));
  const VHDFooterBytes f = VHDFooter(size);
  std::size_t done = 0;
  while (done < f.size()) {
    ssize_t w = ::pwrite(fd, f.data() + done, f.size() - done, static_cast<off_t>(size + static_cast<std::int64_t>(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return sys::fail(sys::errnoError("write " + path, w < 0 ? errno : EIO));
    done += static_cast<std::size_t>(w);
  }
  return size;
}

}  // namespace vorn::exports
