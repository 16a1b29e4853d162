// Zip archives read in place (PKWARE APPNOTE, with Zip64).
//
// An export's zip part holds Stored entries, so an entry's bytes are read at
// their offset in the archive with positional reads: no unpacking, no copy.
// Deflated entries (method 8) are read through a decompressing stream whose
// CRC-32 is checked at its end. The record layouts are here for the writer too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/sys/error.hpp"

namespace vorn::zip {

namespace zipfmt {
inline constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
inline constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::uint16_t kZip64ExtraID = 0x0001;
inline constexpr std::size_t kLocalHeaderLen = 30;
inline constexpr std::size_t kCentralHeaderLen = 46;
inline constexpr std::size_t kEndLen = 22;
inline constexpr std::size_t kZip64EndLen = 56;
inline constexpr std::size_t kZip64LocatorLen = 20;
inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagUTF8 = 0x0800;
inline constexpr std::uint16_t kVersionZip64 = 45;
inline constexpr std::uint32_t kMax32 = 0xffffffff;
inline constexpr std::uint16_t kMax16 = 0xffff;
}  // namespace zipfmt

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
};

// A sequential reader of one file's bytes.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to n bytes; 0 at the end.
  virtual sys::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// The central directory of an archive over a file descriptor it does not own.
// Only positional reads are used, so any number of threads may read at once.
class ZipArchive {
 public:
  // Reads the central directory (Zip64 end records and extra fields honoured).
  static sys::Result<ZipArchive> open(int fd, std::uint64_t size);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::uint64_t size() const { return size_; }

  // Where the entry's data begins (after its local header).
  sys::Result<std::uint64_t> dataOffset(const ZipEntry& e) const { return dataOffset(fd_, e); }
  // The entry's uncompressed bytes whole. A Stored entry is one positional
  // read; an archive that ends inside it is an error, never a padded buffer.
  sys::Result<std::string> read(const ZipEntry& e) const { return read(fd_, e); }
  // The same into out, which has room for the entry's uncompressed size.
  sys::Status readInto(const ZipEntry& e, char* out) const { return readInto(fd_, e, out); }
  // A stream over the entry's uncompressed bytes; it reads fd, which must
  // stay open while it is used.
  sys::Result<std::unique_ptr<ByteStream>> stream(const ZipEntry& e) const { return stream(fd_, e); }

  // The same, read through fd: the archive's file opened anew (a reader that
  // keeps only a few files open at once closes it between uses).
  sys::Result<std::uint64_t> dataOffset(int fd, const ZipEntry& e) const;
  sys::Result<std::string> read(int fd, const ZipEntry& e) const;
  sys::Status readInto(int fd, const ZipEntry& e, char* out) const;
  sys::Result<std::unique_ptr<ByteStream>> stream(int fd, const ZipEntry& e) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<ZipEntry> entries_;
};

// pread until n bytes or the end of the file; the count read.
sys::Result<std::size_t> preadFull(int fd, void* buf, std::size_t n, std::uint64_t off);

}  // namespace vorn::zip
