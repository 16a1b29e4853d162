/*
 * Reads zip archives by positioned reads on a descriptor the caller owns, so the file position
 * never moves and several streams can share it while it stays open. Opening finds the end record
 * from the back of the file, lets a Zip64 record override its values, checks that the directory
 * ends exactly where the records after it begin, and loads the entries. An entry's data is then
 * located through its local header and delivered as a stream or whole in memory, by plain copying
 * or by inflating.
 */
#include "cli/internal/zip/reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "cli/internal/sys/size.hpp"

namespace vorn::zip {

using sys::Result;
using namespace zipfmt;

namespace {

// Zip numbers are little-endian and may lie at any address, so they are put together byte by byte:
// 34 12 in hex gives 0x1234.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  // Widened to unsigned before the shift, as a top byte of 0x80 or more shifted by 24 would not
  // fit an int.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// The most bytes a central directory may take (a million entries with long
// names), and the most an entry read whole may take.
constexpr std::uint64_t kMaxCentralDirectory = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxReadWhole = std::uint64_t{1} << 32;

sys::Error formatError(std::string_view why = "not a valid zip file") { return sys::Error(fmt::format("zip: {}", why)); }

// Reads exactly n bytes or fails; a file that ends early counts as a bad zip. The buffer is
// allocated before anything is read, so callers bound n first.
Result<std::string> readAt(int fd, std::uint64_t off, std::size_t n) {
  std::string buf(n, '\0');
  auto got = preadFull(fd, buf.data(), n, off);
  if (!got) return std::unexpected(got.error());
  if (*got != n) return sys::fail(formatError());
  return buf;
}

class StoredStream : public ByteStream {
 public:
  StoredStream(int fd, std::uint64_t off, std::uint64_t len) : fd_(fd), off_(off), left_(len) {}
  // Returns 0 only at the entry's end or for n of 0. A file that ends sooner is an error, so a
  // caller cannot take a cut entry for a complete one.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (left_ == 0) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    auto got = preadFull(fd_, buf, n, off_);
    if (!got) return got;
    if (*got == 0) return sys::fail("unexpected EOF: the archive ends inside the entry");
    off_ += *got;
    left_ -= *got;
    return *got;
  }

 private:
  int fd_;
  std::uint64_t off_, left_;
};

class DeflateStream : public ByteStream {
 public:
  DeflateStream(int fd, std::uint64_t off, const ZipEntry& e) : fd_(fd), off_(off), inLeft_(e.compressedSize), want_(e), in_(1 << 16) {
    // Null allocators make zlib use its own. They must be set before the init call, which reads
    // them.
    zs_.zalloc = nullptr;
    zs_.zfree = nullptr;
    // Negative window bits mean raw deflate data, which is how zip stores it, without zlib's
    // header and trailer; 15 allows the largest window. A failure is kept in ok_ and reported by
    // the first read, as a constructor cannot return it.
    ok_ = inflateInit2(&zs_, -15) == Z_OK;
  }
  ~DeflateStream() override {
    // inflateEnd may only follow a successful init.
    if (ok_) inflateEnd(&zs_);
  }
  // Fills buf until it is full or the deflate data ends, so a result of 0 for a nonzero n means
  // that the entry is complete and its checksum has matched.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (!ok_) return sys::fail("zip: cannot start a deflate reader");
    if (done_ || n == 0) return 0;
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is narrower than size_t, so a huge request is served in part, at most 1 GiB per
    // call.
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    while (zs_.avail_out > 0) {
      // Refills only once zlib has used up the last chunk. inLeft_ keeps the reads inside this
      // entry's compressed bytes, so those of the next entry are never fed in.
      if (zs_.avail_in == 0 && inLeft_ > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), inLeft_));
        auto got = preadFull(fd_, in_.data(), chunk, off_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return sys::fail("unexpected EOF: the archive ends inside the entry");
        off_ += *got;
        inLeft_ -= *got;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(*got);
      }
      // Called even when no input is left, since zlib may still hold output from what it has
      // already taken.
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible. With all input used and the end mark
      // not seen, the data is cut short; otherwise the loop goes on.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && inLeft_ == 0) return sys::fail("unexpected EOF");
      if (rc != Z_OK && rc != Z_BUF_ERROR) return sys::fail(fmt::format("zip: {}", zs_.msg ? zs_.msg : "bad deflate data"));
    }
    // total_ never exceeds the declared size, because a read that would pass it fails before
    // adding to it; the subtraction in the next check therefore cannot wrap.
    std::size_t produced = static_cast<std::size_t>(reinterpret_cast<char*>(zs_.next_out) - buf);
    // More than the directory declares is damage (or a bomb): stop here rather
    // than inflate it all before the checksum at the end could say so.
    if (produced > want_.uncompressedSize - total_) return sys::fail(formatError());
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), produced);
    total_ += produced;
    // Size and CRC can be judged only once the last byte is out, so bytes returned by earlier
    // calls are not yet verified.
    if (done_ && (crc_ != want_.crc32 || total_ != want_.uncompressedSize)) return sys::fail("zip: checksum error");
    return produced;
  }

 private:
  int fd_;
  std::uint64_t off_, inLeft_;
  ZipEntry want_;
  std::vector<char> in_;
  z_stream zs_{};
  bool ok_ = false, done_ = false;
  uLong crc_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

// Repeats short and interrupted reads until n bytes are in. A smaller count therefore means the
// end of the file, and callers must compare it with n; on an error the bytes read so far are not
// reported.
Result<std::size_t> preadFull(int fd, void* buf, std::size_t n, std::uint64_t off) {
  std::size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys::fail(sys::errnoError("read", errno));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

Result<ZipArchive> ZipArchive::open(int fd, std::uint64_t size) {
  ZipArchive z;
  z.fd_ = fd;
  z.size_ = size;
  // Also keeps the subtractions below from wrapping on a tiny file.
  if (size < kEndLen) return sys::fail(formatError());

  // The end record: searched backwards through the last 64 KiB + its own length.
  std::uint64_t tailLen = std::min<std::uint64_t>(size, 0xffff + kEndLen);
  // The comment after the end record has a 16-bit length, at most 65535 bytes, so the record
  // cannot start before this tail.
  auto tail = readAt(fd, size - tailLen, static_cast<std::size_t>(tailLen));
  if (!tail) return std::unexpected(tail.error());
  const auto* t = reinterpret_cast<const unsigned char*>(tail->data());
  std::int64_t at = -1;
  // Goes from the back so that the last record wins. A signature whose comment would run past the
  // end of the file is passed over as chance bytes.
  for (std::int64_t i = static_cast<std::int64_t>(tailLen) - static_cast<std::int64_t>(kEndLen); i >= 0; i--) {
    if (le32(t + i) == kEndSig &&
        static_cast<std::uint64_t>(i) + kEndLen + le16(t + i + 20) <= tailLen) {
      at = i;
      break;
    }
  }
  if (at < 0) return sys::fail(formatError());
  const unsigned char* e = t + at;
  std::uint64_t endOffset = size - tailLen + static_cast<std::uint64_t>(at);
  // The end record and its comment close the archive: anything after them
  // is damage (a second copy written over the end, say), not a prefix to
  // ignore.
  if (const std::uint64_t end = endOffset + kEndLen + le16(e + 20); end != size)
    return sys::fail(formatError(fmt::format("{} bytes follow the end of the archive", size - end)));
  std::uint64_t count = le16(e + 10);
  std::uint64_t cdSize = le32(e + 12);
  std::uint64_t cdOffset = le32(e + 16);
  // Where the central directory must end: at the record that follows it.
  std::uint64_t cdEnd = endOffset;

  // Zip64: a locator right before the end record points at the Zip64 end record.
  if (endOffset >= kZip64LocatorLen) {
    auto loc = readAt(fd, endOffset - kZip64LocatorLen, kZip64LocatorLen);
    if (!loc) return std::unexpected(loc.error());
    const auto* l = reinterpret_cast<const unsigned char*>(loc->data());
    if (le32(l) == kZip64LocatorSig) {
      std::uint64_t z64 = le64(l + 8);
      // Compared by subtraction, because z64 comes from the file and adding to it could wrap
      // around.
      if (z64 > size || size - z64 < kZip64EndLen) return sys::fail(formatError());
      auto rec = readAt(fd, z64, kZip64EndLen);
      if (!rec) return std::unexpected(rec.error());
      const auto* r = reinterpret_cast<const unsigned char*>(rec->data());
      if (le32(r) != kZip64EndSig) return sys::fail(formatError());
      // Once a locator is found, the Zip64 values replace all three from the end record, whether
      // or not those were at their limits.
      count = le64(r + 32);
      cdSize = le64(r + 40);
      cdOffset = le64(r + 48);
      // The record must reach exactly to its locator, so one with extra data at its end is refused
      // too.
      if (z64 + kZip64EndLen != endOffset - kZip64LocatorLen)
        return sys::fail(formatError("bytes between the Zip64 end record and its locator"));
      // The directory now has to end at the Zip64 record, which stands before the locator and the
      // end record.
      cdEnd = z64;
    }
  }
  // Testing the offset first keeps the subtraction from wrapping, and after it the sum cdOffset +
  // cdSize cannot overflow.
  if (cdOffset > size || cdSize > size - cdOffset) return sys::fail(formatError());
  // A directory that ends before its end record leaves bytes that belong to
  // nothing: what an archive followed by the tail of another looks like.
  if (cdOffset + cdSize > cdEnd) return sys::fail(formatError());
  if (cdOffset + cdSize < cdEnd)
    return sys::fail(formatError(
        fmt::format("{} bytes between the central directory and its end record", cdEnd - (cdOffset + cdSize))));
  // Each entry takes at least one fixed header, so a count that the directory has no room for is
  // refused before it sizes the reserve below.
  if (count > cdSize / kCentralHeaderLen) return sys::fail(formatError());

  auto cdLen = sys::checkedSize(cdSize, kMaxCentralDirectory, "zip central directory size");
  if (!cdLen) return std::unexpected(cdLen.error());
  auto cd = readAt(fd, cdOffset, *cdLen);
  if (!cd) return std::unexpected(cd.error());
  const auto* p = reinterpret_cast<const unsigned char*>(cd->data());
  std::size_t pos = 0, len = cd->size();
  z.entries_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; i++) {
    // pos never passes len, since each entry's full length is checked before pos moves on; len -
    // pos is therefore never negative.
    if (len - pos < kCentralHeaderLen || le32(p + pos) != kCentralHeaderSig) return sys::fail(formatError());
    const unsigned char* h = p + pos;
    ZipEntry en;
    en.flags = le16(h + 8);
    en.method = le16(h + 10);
    en.crc32 = le32(h + 16);
    en.compressedSize = le32(h + 20);
    en.uncompressedSize = le32(h + 24);
    std::size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    en.localHeaderOffset = le32(h + 42);
    // The three lengths come from the file. They are checked together here, before the name or the
    // extra fields are touched.
    if (len - pos - kCentralHeaderLen < nameLen + extraLen + commentLen) return sys::fail(formatError());
    en.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderLen), nameLen);
    const unsigned char* x = h + kCentralHeaderLen + nameLen;
    // A 32-bit field at kMax32 says that the real value is in the Zip64 extra field. This is noted
    // before the values are replaced, as the extra field holds only the marked ones.
    bool needU = en.uncompressedSize == kMax32, needC = en.compressedSize == kMax32, needO = en.localHeaderOffset == kMax32;
    for (std::size_t k = 0; k + 4 <= extraLen;) {
      std::uint16_t id = le16(x + k), sz = le16(x + k + 2);
      // An extra field that claims more than is left ends the scan but does not reject the entry.
      if (k + 4 + sz > extraLen) break;
      if (id == kZip64ExtraID) {
        const unsigned char* f = x + k + 4;
        std::size_t left = sz;
        auto take = [&](std::uint64_t& v) {
          if (left >= 8) v = le64(f), f += 8, left -= 8;
          else return false;
          return true;
        };
        // The order is fixed by the format: uncompressed size, compressed size, offset. With only
        // the offset marked, it is the first 8 bytes; reading an unmarked value would shift the
        // rest.
        if (needU && !take(en.uncompressedSize)) return sys::fail(formatError());
        if (needC && !take(en.compressedSize)) return sys::fail(formatError());
        if (needO && !take(en.localHeaderOffset)) return sys::fail(formatError());
      }
      k += 4 + sz;
    }
    z.entries_.push_back(std::move(en));
    pos += kCentralHeaderLen + nameLen + extraLen + commentLen;
  }
  return z;
}

// The name and extra lengths are taken from the local header, not from the directory, because the
// two copies of the extra field may differ in length.
Result<std::uint64_t> ZipArchive::dataOffset(int fd, const ZipEntry& e) const {
  unsigned char h[kLocalHeaderLen];
  auto got = preadFull(fd, h, sizeof h, e.localHeaderOffset);
  if (!got) return std::unexpected(got.error());
  if (*got != sizeof h || le32(h) != kLocalHeaderSig) return sys::fail(formatError());
  return e.localHeaderOffset + kLocalHeaderLen + le16(h + 26) + le16(h + 28);
}

Result<std::string> ZipArchive::read(int fd, const ZipEntry& e) const {
  // The declared size sizes the buffer: a Stored entry larger than the
  // archive cannot be whole in it, and no entry is read whole past
  // kMaxReadWhole.
  if (e.method == kMethodStore && e.uncompressedSize > size_)
    return sys::fail(fmt::format("unexpected EOF: the archive of {} bytes cannot hold the entry's {}", size_,
                                 e.uncompressedSize));
  auto size = sys::checkedSize(e.uncompressedSize, kMaxReadWhole, "zip entry size");
  if (!size) return std::unexpected(size.error());
  std::string out(*size, '\0');
  if (auto st = readInto(fd, e, out.data()); !st) return std::unexpected(st.error());
  return out;
}

// out must have room for e.uncompressedSize bytes; nothing is written past that. After a failure
// it may hold part of the entry.
sys::Status ZipArchive::readInto(int fd, const ZipEntry& e, char* out) const {
  const auto size = static_cast<std::size_t>(e.uncompressedSize);
  // Stored data goes straight into the caller's buffer, without a stream.
  if (e.method == kMethodStore) {
    auto off = dataOffset(fd, e);
    if (!off) return std::unexpected(off.error());
    auto got = preadFull(fd, out, size, *off);
    if (!got) return std::unexpected(got.error());
    if (*got != size)
      return sys::fail(fmt::format("unexpected EOF: the archive ends {} bytes into the entry's {}", *got, size));
    return {};
  }
  auto s = stream(fd, e);
  if (!s) return std::unexpected(s.error());
  std::size_t have = 0;
  // Continues after the buffer is full, reading into a spare byte: the stream may not have reached
  // its end mark yet, and only there does it check the CRC. An empty entry goes through the same
  // single-byte read.
  for (;;) {
    char probe;
    // The stream refuses more than the declared size; its end checks the CRC.
    auto n = have < size ? (*s)->read(out + have, size - have) : (*s)->read(&probe, 1);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    have += *n;
    if (have > size) return sys::fail(formatError());
  }
  if (have != size) return sys::fail("unexpected EOF");
  return {};
}

// The stream keeps using fd without owning it, so the descriptor must stay open for as long as the
// stream is read. The entry's values are copied into it, so e itself need not last.
Result<std::unique_ptr<ByteStream>> ZipArchive::stream(int fd, const ZipEntry& e) const {
  if (e.method != kMethodStore && e.method != kMethodDeflate) return sys::fail("zip: unsupported compression algorithm");
  auto off = dataOffset(fd, e);
  if (!off) return std::unexpected(off.error());
  if (e.method == kMethodStore) return std::make_unique<StoredStream>(fd, *off, e.uncompressedSize);
  return std::make_unique<DeflateStream>(fd, *off, e);
}

}  // namespace vorn::zip
