#include "cli/internal/zip/writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>

#include "cli/internal/zip/reader.hpp"
#include "cli/internal/sys/file.hpp"

namespace vorn::zip {

namespace {

constexpr std::size_t kBuffer = 64 << 10;
constexpr std::uint16_t kExtTimeID = 0x5455;
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;

void le16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool needsUTF8Flag(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return true;
  return false;
}

std::uint32_t crcOf(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    auto n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

ZipWriter::ZipWriter(int fd, std::chrono::system_clock::time_point modified) : fd_(fd) {
  std::time_t t = std::chrono::system_clock::to_time_t(modified);
  unixTime_ = static_cast<std::uint32_t>(t);
  std::tm tm{};
  gmtime_r(&t, &tm);
  int year = std::max(tm.tm_year + 1900, 1980);
  dosTime_ = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  dosDate_ = static_cast<std::uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  buf_.reserve(kBuffer);
}

sys::Status ZipWriter::flush() {
  if (auto st = sys::writeAll(fd_, buf_); !st) return st;
  offset_ += buf_.size();
  buf_.clear();
  return {};
}

sys::Status ZipWriter::put(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kBuffer)
    if (auto st = flush(); !st) return st;
  if (bytes.size() < kBuffer) {
    buf_.append(bytes);
    return {};
  }
  // Large data goes straight to the file.
  if (auto st = sys::writeAll(fd_, bytes); !st) return st;
  offset_ += bytes.size();
  return {};
}

sys::Status ZipWriter::add(std::string_view name, std::string_view data) {
  using namespace zipfmt;
  Entry e{std::string(name), crcOf(data), data.size(), written()};
  const std::uint16_t flags = kFlagDataDescriptor | (needsUTF8Flag(name) ? kFlagUTF8 : 0);

  std::string h;
  le32(h, kLocalHeaderSig);
  le16(h, kVersion20);
  le16(h, flags);
  le16(h, kMethodStore);
  le16(h, dosTime_);
  le16(h, dosDate_);
  le32(h, 0);  // CRC-32 and sizes follow the data, in the descriptor
  le32(h, 0);
  le32(h, 0);
  le16(h, static_cast<std::uint16_t>(name.size()));
  le16(h, 9);
  h += name;
  le16(h, kExtTimeID);
  le16(h, 5);
  h += '\x01';
  le32(h, unixTime_);
  if (auto st = put(h); !st) return st;
  if (auto st = put(data); !st) return st;

  std::string d;
  le32(d, kDataDescriptorSig);
  le32(d, e.crc);
  if (e.size >= kMax32) {
    le64(d, e.size);
    le64(d, e.size);
  } else {
    le32(d, static_cast<std::uint32_t>(e.size));
    le32(d, static_cast<std::uint32_t>(e.size));
  }
  if (auto st = put(d); !st) return st;
  entries_.push_back(std::move(e));
  return {};
}

sys::Status ZipWriter::finish() {
  using namespace zipfmt;
  const std::uint64_t cdStart = written();
  for (const Entry& e : entries_) {
    const bool bigSize = e.size >= kMax32;
    const bool bigOffset = e.offset >= kMax32;
    std::string z64;
    if (bigSize) {
      le64(z64, e.size);  // uncompressed, then compressed
      le64(z64, e.size);
    }
    if (bigOffset) le64(z64, e.offset);
    std::string h;
    le32(h, kCentralHeaderSig);
    le16(h, kMadeByUnix | (z64.empty() ? kVersion20 : kVersionZip64));
    le16(h, z64.empty() ? kVersion20 : kVersionZip64);
    le16(h, kFlagDataDescriptor | (needsUTF8Flag(e.name) ? kFlagUTF8 : 0));
    le16(h, kMethodStore);
    le16(h, dosTime_);
    le16(h, dosDate_);
    le32(h, e.crc);
    le32(h, bigSize ? kMax32 : static_cast<std::uint32_t>(e.size));
    le32(h, bigSize ? kMax32 : static_cast<std::uint32_t>(e.size));
    le16(h, static_cast<std::uint16_t>(e.name.size()));
    le16(h, static_cast<std::uint16_t>((z64.empty() ? 0 : 4 + z64.size()) + 9));
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    le32(h, kRegularFile0644);
    le32(h, bigOffset ? kMax32 : static_cast<std::uint32_t>(e.offset));
    h += e.name;
    if (!z64.empty()) {
      le16(h, kZip64ExtraID);
      le16(h, static_cast<std::uint16_t>(z64.size()));
      h += z64;
    }
    le16(h, kExtTimeID);
    le16(h, 5);
    h += '\x01';
    le32(h, unixTime_);
    if (auto st = put(h); !st) return st;
  }
  const std::uint64_t cdEnd = written();
  const std::uint64_t cdSize = cdEnd - cdStart;
  const std::uint64_t count = entries_.size();
  std::string t;
  if (count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32) {
    le32(t, kZip64EndSig);
    le64(t, kZip64EndLen - 12);
    le16(t, kMadeByUnix | kVersionZip64);
    le16(t, kVersionZip64);
    le32(t, 0);
    le32(t, 0);
    le64(t, count);
    le64(t, count);
    le64(t, cdSize);
    le64(t, cdStart);
    le32(t, kZip64LocatorSig);
    le32(t, 0);
    le64(t, cdEnd);
    le32(t, 1);
  }
  le32(t, kEndSig);
  le16(t, 0);
  le16(t, 0);
  le16(t, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
  le16(t, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
  le32(t, static_cast<std::uint32_t>(std::min<std::uint64_t>(cdSize, kMax32)));
  le32(t, static_cast<std::uint32_t>(std::min<std::uint64_t>(cdStart, kMax32)));
  le16(t, 0);
  if (auto st = put(t); !st) return st;
  return flush();
}

}  // namespace vorn::zip
