#include "cli/internal/ext4ro/journal.hpp"

#include "cli/internal/ext4ro/crc32c.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace vorn::ext4ro::journal {

using sys::Error;
using sys::Result;

namespace {

constexpr std::uint32_t kMagic = 0xC03B3998;
enum : std::uint32_t { kDescriptor = 1, kCommit = 2, kSuperV1 = 3, kSuperV2 = 4, kRevoke = 5 };

constexpr std::uint32_t kCompatChecksum = 0x1;  // v1: a CRC-32 of the transaction in its commit block
constexpr std::uint32_t kIncompatRevoke = 0x1;
constexpr std::uint32_t kIncompat64Bit = 0x2;
constexpr std::uint32_t kIncompatAsyncCommit = 0x4;
constexpr std::uint32_t kIncompatCsumV2 = 0x8;
constexpr std::uint32_t kIncompatCsumV3 = 0x10;
constexpr std::uint32_t kIncompatFastCommit = 0x20;
constexpr std::uint32_t kKnownIncompat =
    kIncompatRevoke | kIncompat64Bit | kIncompatAsyncCommit | kIncompatCsumV2 | kIncompatCsumV3 | kIncompatFastCommit;
constexpr std::uint8_t kChecksumCrc32c = 4;

// A commit block's header: its fields and their padding, the rest of the
// block written as zeros.
constexpr std::size_t kCommitHeaderBytes = 64;

constexpr std::uint32_t kTagEscape = 0x1;
constexpr std::uint32_t kTagSameUUID = 0x2;
constexpr std::uint32_t kTagLast = 0x8;

// Journal blocks a log may span: far above any journal mkfs makes (at most
// a few GiB), low enough that a crafted length cannot size what the replay
// keeps.
constexpr std::uint64_t kMaxJournalBlocks = std::uint64_t{1} << 27;

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

// Whether sequence a comes after b, as sequence numbers wrap.
bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// The CRC-32C of a block with the 4 bytes at `at` read as zero.
std::uint32_t crcWithout(std::uint32_t seed, const std::uint8_t* b, std::size_t n, std::size_t at) {
  static constexpr std::uint8_t zero[4] = {0, 0, 0, 0};
  std::uint32_t c = crc32c(seed, b, at);
  c = crc32c(c, zero, 4);
  return crc32c(c, b + at + 4, n - at - 4);
}

// One block the log holds for filesystem block `home`, at log position
// `pos`, in transaction `seq`.
struct Tag {
  std::uint64_t home = 0;
  std::uint32_t pos = 0;
  std::uint32_t seq = 0;
  bool escaped = false;
  bool damaged = false;  // it does not match the checksum its tag gives
};

class Log {
 public:
  Log(const Source& src, std::int64_t bs, const std::vector<Extent>& map) : src_(src), bs_(bs), map_(map) {}

  // The filesystem block holding journal block jb.
  Result<std::uint64_t> where(std::uint32_t jb) const {
    auto it = std::partition_point(map_.begin(), map_.end(),
                                   [&](const Extent& e) { return std::uint64_t{e.fileBlock} + e.count <= jb; });
    if (it == map_.end() || it->fileBlock > jb || !it->init)
      return sys::fail(fmt::format("journal block {} is not mapped to a block of the filesystem", jb));
    const std::uint64_t at = it->start + (jb - it->fileBlock);
    if (at > static_cast<std::uint64_t>(INT64_MAX / bs_) - 1)
      return sys::fail(fmt::format("journal block {} lies past any disk", jb));
    return at;
  }

  sys::Status read(std::uint32_t jb, std::vector<std::uint8_t>& buf) const {
    auto at = where(jb);
    if (!at) return std::unexpected(at.error());
    buf.resize(static_cast<std::size_t>(bs_));
    ReadResult r = src_.ReadAt({reinterpret_cast<char*>(buf.data()), buf.size()}, static_cast<std::int64_t>(*at) * bs_);
    if (r.error) return sys::fail(r.error->wrap(fmt::format("reading journal block {}", jb)));
    if (r.n < buf.size()) return sys::fail(fmt::format("reading journal block {}: unexpected EOF", jb));
    return {};
  }

 private:
  const Source& src_;
  std::int64_t bs_;
  const std::vector<Extent>& map_;
};

}  // namespace

Result<Replayed> replay(const Source& src, std::int64_t blockSize, std::int64_t size, const std::vector<Extent>& map,
                        std::uint64_t journalBytes) {
  const auto bs = static_cast<std::size_t>(blockSize);
  Log log(src, blockSize, map);
  std::vector<std::uint8_t> b;
  if (auto st = log.read(0, b); !st) return sys::fail(st.error().wrap("the journal's superblock"));
  // The superblock: where the log lies and starts, and what it carries.
  const std::uint32_t type = be32(&b[4]);
  if (be32(&b[0]) != kMagic || (type != kSuperV1 && type != kSuperV2))
    return sys::fail("the journal's superblock is not one (bad magic number or block type)");
  if (be32(&b[12]) != blockSize)
    return sys::fail(fmt::format("the journal's block size ({}) is not the filesystem's ({})", be32(&b[12]), blockSize));
  const std::uint32_t maxLen = be32(&b[16]), first = be32(&b[20]);
  std::uint32_t seq = be32(&b[24]);
  const std::uint32_t start = be32(&b[28]);
  const std::uint64_t have = journalBytes / bs;
  if (maxLen > have || maxLen > kMaxJournalBlocks)
    return sys::fail(fmt::format("the journal's superblock gives it {} blocks; its file holds {}", maxLen, have));
  if (first == 0 || first >= maxLen)
    return sys::fail(fmt::format("the journal's log starts at block {} of {}", first, maxLen));
  std::uint32_t compat = 0, incompat = 0;
  if (type == kSuperV2) {
    compat = be32(&b[36]);
    incompat = be32(&b[40]);
    if (incompat & kIncompatFastCommit) return sys::fail("the journal keeps fast commits, which are not replayed here");
    if (incompat & ~kKnownIncompat)
      return sys::fail(fmt::format("the journal has features that are not read here (incompatible {:#x})",
                                   incompat & ~kKnownIncompat));
    if (const std::uint32_t ro = be32(&b[44]); ro != 0)
      return sys::fail(fmt::format("the journal has features that are not read here (read-only compatible {:#x})", ro));
  }
  const bool v2 = incompat & kIncompatCsumV2, v3 = incompat & kIncompatCsumV3;
  const bool csum = v2 || v3, csumV1 = compat & kCompatChecksum, wide = incompat & kIncompat64Bit;
  if (v2 && v3) return sys::fail("the journal's superblock claims checksums of both version 2 and 3");
  std::uint32_t seed = 0;
  if (csum) {
    if (b[80] != kChecksumCrc32c) return sys::fail(fmt::format("the journal's checksum type {} is not read here", b[80]));
    if (crcWithout(~0u, b.data(), 1024, 0xFC) != be32(&b[0xFC]))
      return sys::fail("the journal's superblock does not match its checksum");
    seed = crc32c(~0u, &b[48], 16);
  }
  Replayed out;
  if (start == 0) return out;  // an empty log
  if (start < first || start >= maxLen)
    return sys::fail(fmt::format("the journal's log starts at block {}, outside its blocks {} to {}", start, first, maxLen - 1));

  // Reads the log from its start, a transaction at a time, as long as
  // each block carries the sequence number expected next; a transaction
  // counts once its commit block is read and valid.
  const std::size_t tagBytes = v3 ? 16 : 12 + (v2 ? 2 : 0) - (wide ? 0 : 4);
  const std::size_t tail = csum ? 4 : 0;  // a descriptor or revoke block's checksum
  const std::uint64_t length = maxLen - first;
  auto next = [&](std::uint32_t p) { return p + 1 == maxLen ? first : p + 1; };
  std::vector<Tag> tags, pending;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> revokes, pendingRevokes;  // (position, sequence)
  std::uint64_t lastCommit = 0;   // the time of the last valid commit
  std::optional<std::string> bad; // a block of this transaction that does not match its checksum
  std::uint32_t sum = ~0u;        // v1: the CRC-32 of this transaction so far
  std::vector<std::uint8_t> data;
  std::uint32_t pos = start;
  // A log holds no more blocks than the journal: past that it would read
  // its own start again.
  for (std::uint64_t seen = 0; seen < length; seen++) {
    if (auto st = log.read(pos, b); !st) return std::unexpected(st.error());
    if (be32(&b[0]) != kMagic || be32(&b[8]) != seq) break;
    const std::uint32_t kind = be32(&b[4]);
    if (kind == kDescriptor) {
      if (csum && !bad && crcWithout(seed, b.data(), bs, bs - 4) != be32(&b[bs - 4]))
        bad = fmt::format("transaction {}: its descriptor block (journal block {}) does not match its checksum", seq, pos);
      if (csumV1) sum = crc32be(sum, b.data(), bs);
      pos = next(pos);
      for (std::size_t at = 12; at + tagBytes <= bs - tail;) {
        if (++seen >= length) break;
        const std::uint8_t* t = &b[at];
        const std::uint32_t flags = v3 ? be32(t + 4) : be16(t + 6);
        Tag tag;
        tag.home = be32(t);
        if (wide) tag.home |= std::uint64_t{be32(t + 8)} << 32;
        tag.pos = pos;
        tag.seq = seq;
        tag.escaped = flags & kTagEscape;
        if (csum || csumV1) {
          if (auto st = log.read(pos, data); !st) return std::unexpected(st.error());
          if (csumV1) sum = crc32be(sum, data.data(), bs);
          if (csum) {
            const std::uint8_t s[4] = {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                       static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
            const std::uint32_t c = crc32c(crc32c(seed, s, 4), data.data(), bs);
            tag.damaged = v3 ? c != be32(t + 12) : (c & 0xFFFF) != be16(t + 4);
          }
        }
        pending.push_back(tag);
        pos = next(pos);
        at += tagBytes + ((flags & kTagSameUUID) ? 0 : 16);
        if (flags & kTagLast) break;
      }
      continue;
    }
    if (kind == kRevoke) {
      if (csum && !bad && crcWithout(seed, b.data(), bs, bs - 4) != be32(&b[bs - 4]))
        bad = fmt::format("transaction {}: its revoke block (journal block {}) does not match its checksum", seq, pos);
      pendingRevokes.emplace_back(pos, seq);
      pos = next(pos);
      continue;
    }
    if (kind != kCommit) break;
    bool valid = true;
    if (csumV1) {
      const std::uint32_t found = be32(&b[16]);
      valid = (found == sum && b[12] == 1 && b[13] == 4) || (found == 0 && b[12] == 0 && b[13] == 0);
    }
    if (csum && crcWithout(seed, b.data(), bs, 16) != be32(&b[16])) {
      // Only its first sector reached the disk, the rest of the block
      // holding what was there before: the header it was written with, and
      // zeros after it, hold its checksum. Its transaction was written
      // whole before it, and is applied.
      std::vector<std::uint8_t> head(bs, 0);
      std::copy_n(b.begin(), kCommitHeaderBytes, head.begin());
      if (crcWithout(seed, head.data(), bs, 16) != be32(&b[16])) valid = false;
    }
    const std::uint64_t when = be64(&b[48]);
    if (!valid) {
      // A commit block of this transaction that does not match its
      // checksum: older than the last commit, it is an earlier log's, left
      // over, and the log ends before it. Otherwise the transaction was
      // damaged after it was committed (a journal that commits
      // asynchronously may write its commit before its blocks, so there
      // the log only ends), and what it changed cannot be known.
      if (when >= lastCommit && !(incompat & kIncompatAsyncCommit))
        return sys::fail(
            fmt::format("transaction {}: its commit block (journal block {}) does not match its checksum", seq, pos));
      break;
    }
    if (bad) {
      // A block of a transaction whose commit is valid and newer than the
      // last does not match: the journal is damaged. Older: what follows
      // is an earlier log's, left over.
      if (when >= lastCommit) return sys::fail(*bad);
      break;
    }
    tags.insert(tags.end(), pending.begin(), pending.end());
    revokes.insert(revokes.end(), pendingRevokes.begin(), pendingRevokes.end());
    pending.clear();
    pendingRevokes.clear();
    out.transactions++;
    lastCommit = when;
    sum = ~0u;
    seq++;
    pos = next(pos);
  }

  // A block logged in a transaction is revoked by a record naming it in
  // that transaction or a later one: the latest sequence that revokes each
  // block the log holds.
  std::unordered_map<std::uint64_t, std::uint32_t> revokedUpTo;
  if (!revokes.empty()) {
    std::unordered_set<std::uint64_t> homes;
    homes.reserve(tags.size());
    for (const Tag& t : tags) homes.insert(t.home);
    const std::size_t record = wide ? 8 : 4;
    for (const auto& [at, rseq] : revokes) {
      if (auto st = log.read(at, b); !st) return std::unexpected(st.error());
      const std::uint32_t count = be32(&b[12]);
      if (count < 16 || count > bs - tail)
        return sys::fail(fmt::format("transaction {}: its revoke block (journal block {}) claims {} bytes", rseq, at, count));
      for (std::size_t o = 16; o + record <= count; o += record) {
        const std::uint64_t home = wide ? be64(&b[o]) : be32(&b[o]);
        if (!homes.contains(home)) continue;
        auto [it, added] = revokedUpTo.try_emplace(home, rseq);
        if (!added && after(rseq, it->second)) it->second = rseq;
      }
    }
  }
  // Each block's latest copy that no revoke record names; every copy that
  // is applied must match its checksum.
  std::unordered_map<std::uint64_t, std::size_t> latest;
  latest.reserve(tags.size());
  for (std::size_t i = 0; i < tags.size(); i++) {
    const Tag& t = tags[i];
    if (auto r = revokedUpTo.find(t.home); r != revokedUpTo.end() && !after(t.seq, r->second)) continue;
    if (t.damaged)
      return sys::fail(fmt::format("transaction {}: the journal's copy of block {} (journal block {}) does not match "
                                   "its checksum",
                                   t.seq, t.home, t.pos));
    latest[t.home] = i;
  }
  for (const auto& [home, i] : latest) {
    const Tag& t = tags[i];
    if (home > static_cast<std::uint64_t>(INT64_MAX / blockSize) - 1 ||
        (size > 0 && home >= static_cast<std::uint64_t>(size / blockSize)))
      return sys::fail(fmt::format("transaction {} holds block {}, past the end of the filesystem", t.seq, home));
    auto at = log.where(t.pos);
    if (!at) return std::unexpected(at.error());
    out.copies.push_back({home, *at, t.escaped});
  }
  std::ranges::sort(out.copies, {}, &Copy::home);
  return out;
}

ReadResult ReplaySource::ReadAt(std::span<char> buf, std::int64_t off) const {
  if (off < 0 || buf.empty() || copies_.empty()) return below_.ReadAt(buf, off);
  const auto bs = static_cast<std::uint64_t>(bs_);
  const auto begin = static_cast<std::uint64_t>(off);
  auto it = std::ranges::partition_point(copies_, [&](const Copy& c) { return c.home < begin / bs; });
  // Most reads meet no block of the journal's: one read below.
  if (it == copies_.end() || it->home * bs >= begin + buf.size()) return below_.ReadAt(buf, off);
  ReadResult r;
  std::uint64_t at = begin;
  while (r.n < buf.size()) {
    const std::size_t want = buf.size() - r.n;
    char* dst = buf.data() + r.n;
    if (it != copies_.end() && it->home == at / bs) {
      const std::uint64_t within = at % bs;
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(bs - within, want));
      ReadResult s = below_.ReadAt({dst, piece}, static_cast<std::int64_t>(it->copy * bs + within));
      if (s.error || s.n < piece) {
        r.n += s.n;
        r.error = s.error ? s.error->wrap(fmt::format("reading the journal's copy of block {}", it->home))
                          : Error(fmt::format("reading the journal's copy of block {}: unexpected EOF", it->home));
        return r;
      }
      // An escaped block began with the journal's magic number.
      if (it->escaped)
        for (std::uint64_t k = within; k < 4 && k - within < piece; k++)
          dst[k - within] = static_cast<char>(kMagic >> (8 * (3 - k)));
      r.n += piece;
      at += piece;
      ++it;
      continue;
    }
    const std::uint64_t stop = it != copies_.end() ? it->home * bs : UINT64_MAX;
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(stop - at, want));
    ReadResult s = below_.ReadAt({dst, piece}, static_cast<std::int64_t>(at));
    r.n += s.n;
    if (s.error || s.eof || s.n < piece) {
      r.error = std::move(s.error);
      r.eof = !r.error;
      return r;
    }
    at += piece;
  }
  return r;
}

namespace {

constexpr std::array<std::uint32_t, 256> makeBETable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; i++) {
    std::uint32_t c = i << 24;
    for (int k = 0; k < 8; k++) c = (c << 1) ^ ((c & 0x80000000u) ? 0x04C11DB7u : 0);
    t[i] = c;
  }
  return t;
}
constexpr auto kBETable = makeBETable();

}  // namespace

std::uint32_t crc32be(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n--) crc = (crc << 8) ^ kBETable[(crc >> 24) ^ *p++];
  return crc;
}

}  // namespace vorn::ext4ro::journal
