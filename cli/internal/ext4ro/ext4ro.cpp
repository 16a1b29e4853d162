#include "cli/internal/ext4ro/ext4ro.hpp"

#include "cli/internal/ext4ro/crc32c.hpp"
#include "cli/internal/ext4ro/journal.hpp"
#include "cli/internal/sys/size.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <fmt/format.h>

namespace vorn::ext4ro {

using sys::Error;
using sys::Result;

namespace {

constexpr std::uint32_t kIncompatRecover = 0x4;
constexpr std::uint32_t kIncompatMetaBG = 0x10;
constexpr std::uint32_t kIncompatExtents = 0x40;
constexpr std::uint32_t kIncompat64Bit = 0x80;
constexpr std::uint32_t kIncompatInlineData = 0x8000;

// The features that change how the filesystem must be read: what the reader
// reads (or may leave aside, such as the journal, checksums and extended
// attributes) is let through; anything else is refused by name, an unknown
// bit by its number, rather than misread.
struct Feature {
  std::uint32_t bit;
  const char* name;  // null: read as it stands
};
constexpr Feature kIncompat[] = {
    {0x1, "compression"},
    {0x2, nullptr},  // filetype
    {0x4, nullptr},  // needs_recovery: the journal is replayed
    {0x8, "an external journal device (journal_dev)"},
    {kIncompatMetaBG, "meta block groups (meta_bg)"},
    {kIncompatExtents, nullptr},
    {kIncompat64Bit, nullptr},
    {0x100, nullptr},  // mmp
    {0x200, nullptr},  // flex_bg
    {0x400, nullptr},  // ea_inode
    {0x1000, "data in directory entries (dirdata)"},
    {0x2000, nullptr},  // metadata_csum_seed
    {0x4000, nullptr},  // large_dir: directories are read linearly
    {kIncompatInlineData, nullptr},  // inodes kept inline are refused one by one
    {0x10000, nullptr},  // encrypt: encrypted inodes are refused one by one
    {0x20000, nullptr},  // casefold
};
constexpr Feature kROCompat[] = {
    {0x1, nullptr},      // sparse_super
    {0x2, nullptr},      // large_file
    {0x4, nullptr},      // btree_dir
    {0x8, nullptr},      // huge_file
    {0x10, nullptr},     // gdt_csum
    {0x20, nullptr},     // dir_nlink
    {0x40, nullptr},     // extra_isize
    {0x80, "snapshots (has_snapshot)"},
    {0x100, nullptr},    // quota
    {0x200, "bigalloc (blocks allocated in clusters)"},
    {0x400, nullptr},    // metadata_csum
    {0x800, nullptr},    // replica
    {0x1000, nullptr},   // read-only
    {0x2000, nullptr},   // project
    {0x4000, nullptr},   // shared_blocks
    {0x8000, nullptr},   // verity
    {0x10000, nullptr},  // orphan_present
};

// The first feature of set that the reader does not read; nothing when none.
template <std::size_t N>
std::optional<std::string> unreadFeature(std::uint32_t set, const Feature (&known)[N], std::string_view kind) {
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if (!(set & bit)) continue;
    const Feature* f = std::find_if(std::begin(known), std::end(known), [&](const Feature& k) { return k.bit == bit; });
    if (f == std::end(known)) return fmt::format("{} feature {:#x}", kind, bit);
    if (f->name) return std::string(f->name);
  }
  return std::nullopt;
}

constexpr std::uint32_t kIncompatCsumSeed = 0x2000;
constexpr std::uint32_t kROCompatMetadataCsum = 0x400;

constexpr std::uint32_t kFlagIndex = 0x1000;  // a hashed directory
constexpr std::uint32_t kFlagExtents = 0x80000;
constexpr std::uint32_t kFlagInlineData = 0x10000000;
constexpr std::uint32_t kFlagEncrypted = 0x800;
constexpr std::uint32_t kFlagVerity = 0x100000;     // verity data lies past the end

constexpr std::uint16_t kExtentMagic = 0xF30A;
constexpr int kMaxExtentDepth = 8;
// Index blocks one file's tree may take, and extents it may list: far above
// what a real file needs, low enough that a crafted tree cannot spin.
constexpr std::size_t kMaxExtentNodes = 1 << 16;
constexpr std::size_t kMaxExtents = 1 << 22;
// Logical blocks a file can map: block numbers are 32 bits and a file ends
// one block short of 2^32 (as the kernel lays out the largest file).
constexpr std::uint64_t kMaxFileBlocks = 0xFFFFFFFF;
// Blocks a block-mapped journal may have (its block map is walked to them).
constexpr std::uint64_t kMaxMappedBlocks = std::uint64_t{1} << 27;

std::uint64_t endOf(const Extent& x) { return std::uint64_t{x.fileBlock} + x.count; }

std::string outOfOrder(std::uint32_t block) { return fmt::format("extents out of order at block {}", block); }
std::string pastLargest(const Extent& x) {
  return fmt::format("extent past the largest block a file may have (blocks {} to {})", x.fileBlock, endOf(x) - 1);
}
// A symlink's target is at most one block; a directory's bytes at most this.
constexpr std::int64_t kMaxDirBytes = std::int64_t{4} << 30;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

Error unexpectedEOF() { return Error("unexpected EOF"); }

std::uint32_t crcLE32(std::uint32_t crc, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  return crc32c(crc, b, 4);
}

// Where the inode record keeps its checksum: the low half at 0x7C, the high
// half at 0x82 when the record's extra part (its size at 0x80) reaches it.
constexpr std::size_t kGoodOldInodeSize = 128;
constexpr std::size_t kCsumLo = 0x7C;
constexpr std::size_t kExtraIsize = 0x80;
constexpr std::size_t kCsumHi = 0x82;

// A directory block's checksum lives in a 12-byte record at its end that no
// listing shows: inode 0, length 12, name length 0, file type 0xDE.
constexpr std::size_t kDirTail = 12;

}  // namespace

Error unsupported(std::string_view what) {
  return Error::typed(fmt::format("unsupported: {}", what), Unsupported{});
}

ReadResult FileSource::ReadAt(std::span<char> buf, std::int64_t off) const {
  ReadResult r;
  if (off < 0) {
    r.error = Error("negative offset");
    return r;
  }
  while (r.n < buf.size()) {
    ssize_t got = ::pread(fd_, buf.data() + r.n, buf.size() - r.n, static_cast<off_t>(off + static_cast<std::int64_t>(r.n)));
    if (got < 0) {
      if (errno == EINTR) continue;
      r.error = sys::errnoError("read", errno);
      return r;
    }
    if (got == 0) {
      r.eof = true;
      return r;
    }
    r.n += static_cast<std::size_t>(got);
  }
  return r;
}

Result<FS> FS::Open(const Source& source, std::int64_t size) {
  auto fs = openReplayed(source, size);
  if (fs) fs->finishOrphans();
  return fs;
}

Result<FS> FS::openReplayed(const Source& source, std::int64_t size) {
  auto home = openHome(source, size);
  if (!home || !home->journal_.needed) return home;
  JournalReplay j;
  j.needed = true;
  Result<journal::Replayed> replayed = sys::fail(home->journalProblem_);
  if (home->journalProblem_.empty())
    replayed = journal::replay(source, home->blockSize_, size, home->journalMap_->extents, home->journalMap_->bytes);
  if (!replayed) {
    j.problem = replayed.error().text();
    home->journal_ = j;
    return home;
  }
  j.replayed = true;
  j.transactions = replayed->transactions;
  j.blocks = static_cast<std::int64_t>(replayed->copies.size());
  if (replayed->copies.empty()) {
    home->journal_ = j;
    return home;
  }
  // Everything is read again through the journal's copies, the superblock first.
  auto over = std::make_shared<journal::ReplaySource>(source, home->blockSize_, std::move(replayed->copies));
  auto fs = openHome(*over, size);
  if (!fs) return sys::fail(fs.error().wrap("the filesystem as its journal leaves it"));
  fs->own_ = std::move(over);
  fs->journal_ = j;
  return fs;
}

Result<FS> FS::openHome(const Source& source, std::int64_t size) {
  FS fs;
  fs.r_ = &source;
  fs.size_ = size;
  std::array<std::uint8_t, 1024> sb{};
  if (auto st = fs.readFull({reinterpret_cast<char*>(sb.data()), sb.size()}, 1024); !st)
    return sys::fail(st.error().wrap("reading the superblock"));
  if (le16(&sb[56]) != 0xEF53) return sys::fail("not an ext2/3/4 filesystem (bad superblock magic)");
  fs.inodeCount_ = le32(&sb[0]);
  fs.firstDataBlock_ = le32(&sb[20]);
  const std::uint32_t logBlock = le32(&sb[24]);
  if (logBlock > 6) return sys::fail(fmt::format("unreasonable block size (log {})", logBlock));
  fs.blockSize_ = std::int64_t{1024} << logBlock;
  fs.inodesPerGroup_ = le32(&sb[40]);
  fs.inodeSize_ = le16(&sb[88]);
  if (fs.inodeSize_ == 0) fs.inodeSize_ = 128;
  fs.features_ = le32(&sb[96]);
  fs.compat_ = le32(&sb[92]);
  fs.roCompat_ = le32(&sb[100]);
  fs.state_ = le16(&sb[58]);
  fs.lastOrphan_ = le32(&sb[0xE8]);
  fs.orphanFile_ = le32(&sb[0x280]);
  if (le32(&sb[76]) > 0) fs.firstIno_ = le32(&sb[84]);  // dynamic revision: s_first_ino
  fs.journal_.needed = (fs.features_ & kIncompatRecover) != 0;
  if (!(fs.features_ & kIncompatExtents))
    return sys::fail("filesystem does not use extents (not made by ext4's mkfs); not supported");
  // Refused up front rather than read as something else: features the
  // reader does not read (group descriptors spread over the groups, blocks
  // allocated in clusters, ...), and inode records too short for the fields
  // read.
  if (auto f = unreadFeature(fs.features_, kIncompat, "incompatible")) return sys::fail(unsupported(*f));
  if (auto f = unreadFeature(le32(&sb[100]), kROCompat, "read-only compatible")) return sys::fail(unsupported(*f));
  if (fs.inodeSize_ < 128 || fs.inodeSize_ > fs.blockSize_)
    return sys::fail(unsupported(fmt::format("inode size {}", fs.inodeSize_)));
  fs.descSize_ = 32;
  if (fs.features_ & kIncompat64Bit) fs.descSize_ = std::max<std::int64_t>(le16(&sb[254]), 32);
  if (fs.descSize_ > fs.blockSize_) return sys::fail(unsupported(fmt::format("group descriptor size {}", fs.descSize_)));
  if (fs.inodesPerGroup_ == 0 || fs.inodeCount_ == 0) return sys::fail("superblock has no inodes");
  fs.gdtOffset_ = (static_cast<std::int64_t>(fs.firstDataBlock_) + 1) * fs.blockSize_;
  // Metadata checksums: the superblock's own is checked here; the seed of
  // every other is the one the superblock keeps, or the CRC of its UUID.
  if (le32(&sb[100]) & kROCompatMetadataCsum) {
    if (sb[0x175] != 1) return sys::fail(unsupported(fmt::format("metadata checksum type {}", sb[0x175])));
    if (crc32c(~0u, sb.data(), 0x3FC) != le32(&sb[0x3FC]))
      return sys::fail("the superblock's checksum does not match: the filesystem is damaged");
    fs.csum_ = true;
    fs.csumSeed_ = (fs.features_ & kIncompatCsumSeed) ? le32(&sb[0x270]) : crc32c(~0u, &sb[0x68], 16);
  }
  if (auto st = fs.mapMetadata(sb.data()); !st) return std::unexpected(st.error());
  return fs;
}

namespace {

// What a region of the filesystem's own metadata holds, as messages name it.
constexpr const char* kMetadataKinds[] = {"superblock and group descriptors", "block bitmaps", "inode bitmaps",
                                          "inode tables", "journal"};
enum : std::uint8_t { kSuperGDT, kBlockBitmap, kInodeBitmap, kInodeTable, kJournal };

constexpr std::uint32_t kCompatHasJournal = 0x4;
constexpr std::uint32_t kCompatSparseSuper2 = 0x200;
constexpr std::uint32_t kROCompatSparseSuper = 0x1;

bool powerOf(std::uint64_t n, std::uint64_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

}  // namespace

sys::Status FS::mapMetadata(const std::uint8_t* sb) {
  // The geometry libext2fs holds a filesystem to before it reads anything
  // of it: a superblock that departs from it is damaged.
  auto broken = [](std::string what) { return sys::fail(fmt::format("the superblock does not hold together: {}", what)); };
  blocksCount_ = le32(&sb[4]);
  if (features_ & kIncompat64Bit) blocksCount_ |= static_cast<std::uint64_t>(le32(&sb[0x150])) << 32;
  const std::uint64_t perGroup = le32(&sb[32]);
  const auto bs = static_cast<std::uint64_t>(blockSize_);
  if (perGroup == 0 || perGroup > 8 * bs) return broken(fmt::format("{} blocks per group", perGroup));
  if (blocksCount_ <= firstDataBlock_)
    return broken(fmt::format("{} blocks from block {}", blocksCount_, firstDataBlock_));
  const std::uint64_t groups = (blocksCount_ - firstDataBlock_ - 1) / perGroup + 1;
  if (groups > UINT32_MAX || groups * inodesPerGroup_ != inodeCount_)
    return broken(fmt::format("{} groups of {} inodes are not its {} inodes", groups, inodesPerGroup_, inodeCount_));
  const std::uint64_t gdtBlocks = (groups * static_cast<std::uint64_t>(descSize_) + bs - 1) / bs;
  const std::uint64_t superBlocks = 1 + gdtBlocks + le16(&sb[0xCE]);  // the reserved descriptor blocks too
  if (superBlocks > perGroup) return broken(fmt::format("group descriptors over {} blocks", gdtBlocks));
  const std::uint64_t tableBlocks = (std::uint64_t{inodesPerGroup_} * static_cast<std::uint64_t>(inodeSize_) + bs - 1) / bs;
  const std::uint32_t compat = le32(&sb[92]);
  const bool sparse = le32(&sb[100]) & kROCompatSparseSuper;
  const std::uint32_t backups[2] = {le32(&sb[0x24C]), le32(&sb[0x250])};
  std::vector<Region> out;
  auto add = [&](std::uint64_t start, std::uint64_t n, std::uint8_t kind) {
    if (n > 0 && start < blocksCount_) out.push_back({start, std::min(start + n, blocksCount_), kind});
  };
  // The descriptors, read a run of blocks at a time.
  std::vector<std::uint8_t> buf;
  const std::uint64_t perRead = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / static_cast<std::uint64_t>(descSize_));
  for (std::uint64_t g = 0; g < groups; g++) {
    if (g % perRead == 0) {
      buf.resize(static_cast<std::size_t>(std::min(perRead, groups - g) * static_cast<std::uint64_t>(descSize_)));
      const auto at = gdtOffset_ + static_cast<std::int64_t>(g) * descSize_;
      if (auto st = readFull({reinterpret_cast<char*>(buf.data()), buf.size()}, at); !st)
        return sys::fail(st.error().wrap(fmt::format("reading group descriptor {}", g)));
    }
    const std::uint8_t* d = buf.data() + (g % perRead) * static_cast<std::uint64_t>(descSize_);
    auto at = [&](std::size_t lo, std::size_t hi) {
      std::uint64_t v = le32(d + lo);
      if (descSize_ >= 64) v |= static_cast<std::uint64_t>(le32(d + hi)) << 32;
      return v;
    };
    add(at(0, 32), 1, kBlockBitmap);
    add(at(4, 36), 1, kInodeBitmap);
    add(at(8, 40), tableBlocks, kInodeTable);
    bool hasSuper = g == 0;
    if (compat & kCompatSparseSuper2) hasSuper = hasSuper || g == backups[0] || g == backups[1];
    else hasSuper = hasSuper || !sparse || g == 1 || powerOf(g, 3) || powerOf(g, 5) || powerOf(g, 7);
    if (hasSuper) add(firstDataBlock_ + g * perGroup, superBlocks, kSuperGDT);
  }
  auto settle = [&] {
    std::ranges::sort(out, {}, &Region::start);
    std::vector<Region> merged;
    for (const Region& r : out) {
      // Regions that overlap (only a damaged filesystem has them) become
      // one; neighbours of one kind too, so a flexible group's bitmaps and
      // tables take one region each.
      if (!merged.empty() && (r.start < merged.back().end || (r.start == merged.back().end && r.kind == merged.back().kind)))
        merged.back().end = std::max(merged.back().end, r.end);
      else
        merged.push_back(r);
    }
    metadata_ = std::make_shared<const std::vector<Region>>(std::move(merged));
  };
  settle();
  // The journal's blocks, and those that map them, as its inode maps them
  // (themselves checked against the rest). A journal that cannot be read
  // leaves its blocks unknown, not the filesystem unreadable; only its
  // replay needs it.
  const std::uint32_t journal = le32(&sb[0xE0]);
  if (!(compat & kCompatHasJournal)) {
    journalProblem_ = "the superblock says the journal needs recovery, but the filesystem has no journal";
  } else if (journal == 0) {
    journalProblem_ = "the journal lies on another device (an external journal), which the image does not hold";
  } else if (auto m = mapJournal(journal); !m) {
    journalProblem_ = m.error().wrap(fmt::format("the journal (inode {})", journal)).text();
  } else {
    out = *metadata_;
    for (const Extent& x : m->extents) add(x.start, x.count, kJournal);
    for (std::uint64_t b : m->tree) add(b, 1, kJournal);
    settle();
    journalMap_ = std::make_shared<const JournalMap>(std::move(*m));
  }
  return {};
}

Result<FS::JournalMap> FS::mapJournal(std::uint32_t num) const {
  auto in = Inode(num);
  if (!in) return std::unexpected(in.error());
  if (in->flags & (kFlagInlineData | kFlagEncrypted)) return sys::fail("it is kept inline or encrypted");
  JournalMap m;
  m.bytes = static_cast<std::uint64_t>(in->Size);
  std::size_t nodes = 0;
  if (in->flags & kFlagExtents) {
    if (auto st = walkExtents(in->block, 0, -1, in->csumSeed, 0, kMaxFileBlocks, m.extents, nodes, &m.tree); !st)
      return std::unexpected(st.error());
    return m;
  }
  // A block map, as filesystems made before extents keep the journal:
  // twelve blocks, then one, two and three levels of pointer blocks.
  const std::uint64_t count = (m.bytes + static_cast<std::uint64_t>(blockSize_) - 1) / static_cast<std::uint64_t>(blockSize_);
  if (count > kMaxMappedBlocks) return sys::fail(fmt::format("its size of {} bytes is out of range", m.bytes));
  const std::uint64_t per = static_cast<std::uint64_t>(blockSize_) / 4;
  if (auto st = mapBlocks(in->block.data(), 12, 0, 0, count, m, nodes); !st) return std::unexpected(st.error());
  std::uint64_t first = 12, span = per;
  for (int level = 1; level <= 3 && first < count; level++, first += span, span *= per)
    if (auto st = mapBlocks(in->block.data() + 4 * (11 + level), 1, level, first, count, m, nodes); !st)
      return std::unexpected(st.error());
  for (const Extent& x : m.extents)
    if (auto why = notFileBlocks(x.start, x.count))
      return sys::fail(fmt::format("its block {} maps {}", x.fileBlock, *why));
  return m;
}

sys::Status FS::mapBlocks(const std::uint8_t* ptrs, std::size_t n, int level, std::uint64_t first, std::uint64_t count,
                          JournalMap& m, std::size_t& nodes) const {
  const std::uint64_t per = static_cast<std::uint64_t>(blockSize_) / 4;
  std::uint64_t span = 1;  // journal blocks below each pointer
  for (int l = 0; l < level; l++) span *= per;
  std::vector<std::uint8_t> buf;
  for (std::size_t i = 0; i < n && first + i * span < count; i++) {
    const std::uint64_t ptr = le32(ptrs + 4 * i);
    const std::uint64_t lb = first + i * span;
    if (ptr == 0) continue;  // a hole
    if (level == 0) {
      if (!m.extents.empty() && endOf(m.extents.back()) == lb && m.extents.back().start + m.extents.back().count == ptr) {
        m.extents.back().count++;
      } else {
        if (m.extents.size() >= kMaxExtents) return sys::fail("its block map is too fragmented");
        m.extents.push_back({static_cast<std::uint32_t>(lb), 1, ptr, true});
      }
      continue;
    }
    if (auto why = notFileBlocks(ptr, 1)) return sys::fail(fmt::format("a block of its block map is {}", *why));
    if (++nodes > kMaxExtentNodes) return sys::fail("its block map is too large");
    m.tree.push_back(ptr);
    buf.resize(static_cast<std::size_t>(blockSize_));
    if (auto st = readFull({reinterpret_cast<char*>(buf.data()), buf.size()}, static_cast<std::int64_t>(ptr) * blockSize_); !st)
      return sys::fail(st.error().wrap(fmt::format("reading block {} of its block map", ptr)));
    if (auto st = mapBlocks(buf.data(), per, level - 1, lb, count, m, nodes); !st) return st;
  }
  return {};
}

std::optional<std::string> FS::notFileBlocks(std::uint64_t start, std::uint64_t count) const {
  auto blocks = [&] {
    return count == 1 ? fmt::format("block {}", start) : fmt::format("blocks {} to {}", start, start + count - 1);
  };
  if (start == 0 || start < firstDataBlock_)
    return fmt::format("{}, where the filesystem starts and no file's data lies", blocks());
  if (start >= blocksCount_ || count > blocksCount_ - start)
    return fmt::format("{}, past the filesystem's last block ({})", blocks(), blocksCount_ - 1);
  const auto& m = *metadata_;
  auto it = std::ranges::partition_point(m, [&](const Region& r) { return r.end <= start; });
  if (it != m.end() && it->start < start + count)
    return fmt::format("{}, which hold the filesystem's {}", blocks(), kMetadataKinds[it->kind]);
  return std::nullopt;
}

bool FS::inodeChecksumHolds(std::uint32_t num, const std::uint8_t* raw, std::uint32_t& seed) const {
  seed = crcLE32(crcLE32(csumSeed_, num), le32(&raw[0x64]));  // the number, then i_generation
  const auto size = static_cast<std::size_t>(inodeSize_);
  const bool hasHi = size > kGoodOldInodeSize && le16(&raw[kExtraIsize]) >= kCsumHi + 2 - kGoodOldInodeSize;
  static constexpr std::uint8_t zero[2] = {0, 0};
  // The record with its checksum fields read as zeros.
  std::uint32_t c = crc32c(seed, raw, kCsumLo);
  c = crc32c(c, zero, 2);
  c = crc32c(c, raw + kCsumLo + 2, kGoodOldInodeSize - kCsumLo - 2);
  if (size > kGoodOldInodeSize) {
    c = crc32c(c, raw + kGoodOldInodeSize, kCsumHi - kGoodOldInodeSize);
    std::size_t at = kCsumHi;
    if (hasHi) {
      c = crc32c(c, zero, 2);
      at += 2;
    }
    c = crc32c(c, raw + at, size - at);
  }
  std::uint32_t want = le16(&raw[kCsumLo]);
  if (hasHi) want |= static_cast<std::uint32_t>(le16(&raw[kCsumHi])) << 16;
  else c &= 0xFFFF;
  if (c == want) return true;
  // A record never written (an inode table left zeroed) has no checksum.
  return std::all_of(raw, raw + size, [](std::uint8_t b) { return b == 0; });
}

sys::Status FS::readFull(std::span<char> buf, std::int64_t off) const {
  ReadResult r = r_->ReadAt(buf, off);
  if (r.error) return sys::fail(*r.error);
  if (r.n < buf.size()) return sys::fail(unexpectedEOF());
  return {};
}

Result<std::uint64_t> FS::inodeTable(std::uint32_t group) const {
  std::array<std::uint8_t, 64> gd{};
  const auto dsz = static_cast<std::size_t>(std::min<std::int64_t>(descSize_, 64));
  if (auto st = readFull({reinterpret_cast<char*>(gd.data()), dsz}, gdtOffset_ + static_cast<std::int64_t>(group) * descSize_); !st)
    return sys::fail(st.error().wrap(fmt::format("reading group descriptor {}", group)));
  std::uint64_t table = le32(&gd[8]);
  if (descSize_ >= 64) table |= static_cast<std::uint64_t>(le32(&gd[40])) << 32;
  return table;
}

Result<Inode> FS::Inode(std::uint32_t num) const {
  if (num == 0 || num > inodeCount_) return sys::fail(fmt::format("inode {} is out of range", num));
  const std::uint32_t group = (num - 1) / inodesPerGroup_;
  const std::uint32_t index = (num - 1) % inodesPerGroup_;
  std::lock_guard lock(cache_->mu);
  InodeCache& c = *cache_;
  if (c.group != group) {
    auto table = inodeTable(group);
    if (!table) return std::unexpected(table.error());
    c.group = group;
    c.table = *table;
  }
  const std::uint64_t table = c.table;
  const auto tableOff = static_cast<std::int64_t>(table) * blockSize_;
  if (table > static_cast<std::uint64_t>(INT64_MAX / blockSize_) || tableOff > INT64_MAX - static_cast<std::int64_t>(index) * inodeSize_)
    return sys::fail(fmt::format("reading inode {}: the inode table lies past any disk", num));
  // The table block holding the record (a record never spans two blocks:
  // the inode size divides the block size), read whole when the source has
  // it whole; else the record alone.
  const std::int64_t at = tableOff + static_cast<std::int64_t>(index) * inodeSize_;
  const std::int64_t blockOff = tableOff + (at - tableOff) / blockSize_ * blockSize_;
  const std::uint8_t* raw = nullptr;
  std::vector<std::uint8_t> one;
  if (c.blockOff == blockOff) {
    raw = c.block.data() + (at - blockOff);
  } else {
    c.blockOff = -1;
    c.block.resize(static_cast<std::size_t>(blockSize_));
    ReadResult r = r_->ReadAt({reinterpret_cast<char*>(c.block.data()), c.block.size()}, blockOff);
    if (r.ok() && blockSize_ % inodeSize_ == 0) {
      c.blockOff = blockOff;
      raw = c.block.data() + (at - blockOff);
    } else {
      one.resize(static_cast<std::size_t>(inodeSize_));
      if (auto st = readFull({reinterpret_cast<char*>(one.data()), one.size()}, at); !st)
        return sys::fail(st.error().wrap(fmt::format("reading inode {}", num)));
      raw = one.data();
    }
  }
  ext4ro::Inode in;
  if (csum_ && !inodeChecksumHolds(num, raw, in.csumSeed))
    return sys::fail(fmt::format("inode {}: its checksum does not match: the inode is damaged", num));
  in.Num = num;
  in.Mode = le16(&raw[0]);
  // A size no file of this filesystem can have (one with its top bit set
  // would read as negative) is this inode's error, before anything uses it.
  auto size = sys::checkedSize(static_cast<std::uint64_t>(le32(&raw[4])) | static_cast<std::uint64_t>(le32(&raw[108])) << 32,
                               maxFileBytes(), "size");
  if (!size) return sys::fail(size.error().wrap(fmt::format("inode {}", num)));
  in.Size = static_cast<std::int64_t>(*size);
  in.MTime = le32(&raw[16]);
  in.DTime = le32(&raw[20]);
  in.Links = le16(&raw[26]);
  in.flags = le32(&raw[32]);
  std::memcpy(in.block.data(), &raw[40], 60);
  in.fs = this;
  // An orphan the recovery cut to its size: no longer on the list.
  if (!cut_->empty() && std::binary_search(cut_->begin(), cut_->end(), num)) {
    in.cutToSize = true;
    in.DTime = 0;
  }
  return in;
}

namespace {

constexpr std::uint16_t kStateErrors = 0x2;            // s_state: errors were found
constexpr std::uint32_t kCompatOrphanFile = 0x1000;     // orphan_file
constexpr std::uint32_t kROCompatGdtCsum = 0x10;
constexpr std::uint16_t kGroupInodeUninit = 0x1;       // bg_flags: the inode bitmap was never written
constexpr std::uint32_t kOrphanBlockMagic = 0x0b10ca04;
// Blocks of an orphan file read, at most: mke2fs makes at most 512 by
// default; a crafted size cannot make the reader walk millions.
constexpr std::uint64_t kMaxOrphanFileBlocks = 8192;

}  // namespace

sys::Result<bool> FS::inodeInUse(std::uint32_t num) const {
  const std::uint32_t group = (num - 1) / inodesPerGroup_;
  const std::uint32_t bit = (num - 1) % inodesPerGroup_;
  std::array<std::uint8_t, 64> gd{};
  const auto dsz = static_cast<std::size_t>(std::min<std::int64_t>(descSize_, 64));
  if (auto st = readFull({reinterpret_cast<char*>(gd.data()), dsz}, gdtOffset_ + static_cast<std::int64_t>(group) * descSize_); !st)
    return sys::fail(st.error().wrap(fmt::format("reading group descriptor {}", group)));
  // A bitmap never written marks nothing in use (with group checksums, as the kernel reads it).
  if ((roCompat_ & (kROCompatGdtCsum | kROCompatMetadataCsum)) && (le16(&gd[0x12]) & kGroupInodeUninit)) return false;
  std::uint64_t bitmap = le32(&gd[4]);
  if (descSize_ >= 64) bitmap |= static_cast<std::uint64_t>(le32(&gd[36])) << 32;
  if (bitmap == 0 || bitmap >= blocksCount_)
    return sys::fail(fmt::format("the inode bitmap of group {} lies past the filesystem (block {})", group, bitmap));
  std::uint8_t byte = 0;
  if (auto st = readFull({reinterpret_cast<char*>(&byte), 1}, static_cast<std::int64_t>(bitmap) * blockSize_ + bit / 8); !st)
    return sys::fail(st.error().wrap(fmt::format("reading the inode bitmap of group {}", group)));
  return (byte >> (bit % 8) & 1) != 0;
}

sys::Result<Inode> FS::orphan(std::uint32_t num) const {
  if (num < firstIno_ || num > inodeCount_)
    return sys::fail(fmt::format("inode {}, which is out of range (files are inodes {} to {})", num, firstIno_, inodeCount_));
  auto used = inodeInUse(num);
  if (!used) return sys::fail(used.error().wrap(fmt::format("inode {}, which cannot be read", num)));
  if (!*used) return sys::fail(fmt::format("inode {}, which is not in use", num));
  auto in = Inode(num);
  if (!in) return sys::fail(in.error().wrap(fmt::format("inode {}, which cannot be read", num)));
  if (in->Links == 0 ? in->Mode == 0
                     : !(in->IsRegular() || in->IsDir() || (in->IsSymlink() && in->Size >= 60)))
    return sys::fail(fmt::format("inode {}, which is no file, folder or symlink that could be cut to its size (mode {:#o})",
                                 num, in->Mode));
  if (in->DTime > inodeCount_)
    return sys::fail(fmt::format("inode {}, which names inode {} as the next, past the last inode ({})", num, in->DTime,
                                 inodeCount_));
  return in;
}

std::vector<std::uint32_t> FS::orphanFileEntries() {
  std::vector<std::uint32_t> out;
  const std::string what = fmt::format("the orphan file (inode {})", orphanFile_);
  auto damaged = [&](std::string why) { orphans_.damage.push_back(fmt::format("{}: {}", what, why)); };
  auto in = Inode(orphanFile_);
  if (!in) return damaged(in.error().text()), out;
  auto rd = in->Open();
  if (!rd) return damaged(rd.error().text()), out;
  const auto bs = static_cast<std::size_t>(blockSize_);
  const std::size_t perBlock = (bs - 8) / 4;
  std::vector<std::uint8_t> buf(bs);
  std::uint64_t blocks = static_cast<std::uint64_t>(in->Size) / bs;
  if (blocks > kMaxOrphanFileBlocks) {
    damaged(fmt::format("its size of {} blocks is more than an orphan file has; its first {} were read", blocks,
                        kMaxOrphanFileBlocks));
    blocks = kMaxOrphanFileBlocks;
  }
  for (std::uint64_t b = 0; b < blocks; b++) {
    const Extent* e = b <= UINT32_MAX ? rd->find(static_cast<std::uint32_t>(b)) : nullptr;
    // (A block that cannot be taken ends the reading: the kernel mounts no
    // filesystem whose orphan file does not hold together.)
    if (!e || !e->init) {
      damaged(fmt::format("block {} is not mapped", b));
      break;
    }
    const std::uint64_t phys = e->start + (b - e->fileBlock);
    if (auto st = readFull({reinterpret_cast<char*>(buf.data()), bs}, static_cast<std::int64_t>(phys) * blockSize_); !st) {
      damaged(st.error().wrap(fmt::format("block {}", b)).text());
      break;
    }
    if (le32(&buf[bs - 8]) != kOrphanBlockMagic) {
      damaged(fmt::format("block {} is not one of its blocks (no orphan block magic number)", b));
      break;
    }
    if (csum_) {
      std::uint8_t at[8];
      for (int i = 0; i < 8; i++) at[i] = static_cast<std::uint8_t>(phys >> (8 * i));
      if (crc32c(crc32c(in->csumSeed, at, 8), buf.data(), perBlock * 4) != le32(&buf[bs - 4])) {
        damaged(fmt::format("block {}: its checksum does not match: the block is damaged", b));
        break;
      }
    }
    for (std::size_t i = 0; i < perBlock; i++)
      if (const std::uint32_t num = le32(&buf[4 * i]); num != 0) out.push_back(num);
  }
  return out;
}

void FS::finishOrphans() {
  // The orphan file is read whenever the filesystem has one, as the kernel
  // reads it (orphan_present only says its entries may be in use).
  const bool file = (compat_ & kCompatOrphanFile) && orphanFile_ != 0;
  if (lastOrphan_ == 0 && !file) return;
  // A filesystem marked as having errors keeps its orphan list for e2fsck:
  // the kernel neither cuts nor frees what is on it, and reads each file to
  // its size, as this reading does; what the list says wrong is not listed.
  const bool errors = state_ & kStateErrors;
  if (errors)
    orphans_.notFinished =
        "the filesystem is marked as having errors, so its orphan list was left as it stands (as the kernel leaves it "
        "for e2fsck): the files on it read to their size";
  std::vector<std::uint32_t> cut;
  std::set<std::uint32_t> seen;
  auto take = [&](const ext4ro::Inode& in) {
    seen.insert(in.Num);
    if (in.Links > 0) {
      cut.push_back(in.Num);
      if (!errors) orphans_.truncated++;
    } else if (!errors) {
      orphans_.deleted++;
    }
  };
  auto met = [&](std::uint32_t num) { return seen.contains(num); };
  // The chain, through each inode's deletion time; it ends at what cannot be taken.
  for (std::uint32_t num = lastOrphan_; num != 0;) {
    if (met(num)) {
      orphans_.damage.push_back(fmt::format("the orphan list loops: it comes back to inode {}", num));
      break;
    }
    auto in = orphan(num);
    if (!in) {
      orphans_.damage.push_back("the orphan list names " + in.error().text());
      break;
    }
    take(*in);
    num = in->DTime;
  }
  // The orphan file's entries, each on its own.
  if (file)
    for (std::uint32_t num : orphanFileEntries()) {
      if (met(num)) continue;
      auto in = orphan(num);
      if (!in) {
        orphans_.damage.push_back(fmt::format("the orphan file (inode {}) names {}", orphanFile_, in.error().text()));
        continue;
      }
      take(*in);
    }
  if (errors) orphans_.damage.clear();
  std::ranges::sort(cut);
  cut_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(cut));
}

sys::Status Inode::checkType() const {
  if (IsDir() || IsRegular() || IsSymlink() || IsSpecial()) return {};
  return sys::fail(fmt::format("inode {}: no valid file type (mode {:#o})", Num, Mode));
}

sys::Status Inode::checkLinked() const {
  // Only a count of no links makes a file deleted: one with links and a
  // deletion time left in place (a crash's, or the orphan chain's link) is
  // read, as the kernel reads it and e2fsck keeps it.
  if (Links == 0) return sys::fail(fmt::format("inode {} is deleted (it has no links)", Num));
  return {};
}

sys::Status Inode::check() const {
  if (flags & kFlagInlineData) return sys::fail(unsupported("inline data"));
  if (flags & kFlagEncrypted) return sys::fail(unsupported("fscrypt-encrypted"));
  return {};
}

Result<std::vector<Extent>> Inode::extents() const {
  if (auto st = check(); !st) return std::unexpected(st.error());
  std::vector<Extent> list;
  if (flags & kFlagExtents) {
    std::size_t nodes = 0;
    if (auto st = fs->walkExtents(block, 0, -1, csumSeed, 0, kMaxFileBlocks, list, nodes); !st)
      return std::unexpected(st.error());
    // A file's or a symlink's data ends with its size: an initialised
    // block that starts past it holds data that no longer belongs there, or
    // its own moved out of place. As e2fsck reads it, the block that starts
    // where the size ends (the one after an exact end, block 0 of an empty
    // file) is still the file's; blocks set aside past the end (marked
    // uninitialised, or a verity file's) are no damage; a directory's are
    // read and listed by ReadDir.
    if (cutToSize) {
      // As the kernel's recovery truncates it: the blocks from the one
      // after its size on are let go.
      const std::uint64_t bs = static_cast<std::uint64_t>(fs->blockSize());
      const std::uint64_t keep = (static_cast<std::uint64_t>(Size) + bs - 1) / bs;
      std::erase_if(list, [&](const Extent& x) { return x.fileBlock >= keep; });
      if (!list.empty() && endOf(list.back()) > keep) list.back().count = static_cast<std::uint32_t>(keep - list.back().fileBlock);
    } else if (!IsDir() && !(flags & kFlagVerity)) {
      const std::uint64_t bs = static_cast<std::uint64_t>(fs->blockSize());
      const std::uint64_t blocks = static_cast<std::uint64_t>(Size) / bs + 1;
      for (const Extent& x : list)
        if (x.init && x.count > 0 && endOf(x) > blocks)
          return sys::fail(fmt::format("extent past the largest block the file may have (blocks {} to {}; its size of "
                                       "{} bytes ends before them)",
                                       x.fileBlock, endOf(x) - 1, Size));
    }
    return list;
  }
  if (Size == 0) return list;
  return sys::fail(unsupported("block-mapped file (no extents flag)"));
}

sys::Status FS::walkExtents(std::span<const std::uint8_t> node, int depth, int wantDepth, std::uint32_t seed,
                            std::uint64_t lo, std::uint64_t hi, std::vector<Extent>& list, std::size_t& nodes,
                            std::vector<std::uint64_t>* treeBlocks) const {
  if (depth > kMaxExtentDepth) return sys::fail("extent tree too deep");
  if (node.size() < 12 || le16(node.data()) != kExtentMagic) return sys::fail("bad extent header");
  const std::size_t entries = le16(node.data() + 2);
  const std::size_t max = le16(node.data() + 4);
  const std::uint16_t eDepth = le16(node.data() + 6);
  if (node.size() < 12 + 12 * entries) return sys::fail("extent header claims more entries than fit");
  // Below the root each node is one level less deep than the node above it
  // says, and holds no more entries than its own header allows.
  if (entries > max) return sys::fail("extent header claims more entries than it holds room for");
  if (wantDepth >= 0 && eDepth != wantDepth) return sys::fail("extent tree node at the wrong depth");
  if (++nodes > kMaxExtentNodes) return sys::fail("extent tree too large");
  for (std::size_t i = 0; i < entries; i++) {
    const std::uint8_t* e = node.data() + 12 + 12 * i;
    if (eDepth == 0) {
      if (list.size() >= kMaxExtents) return sys::fail("extent tree too large");
      Extent x;
      x.fileBlock = le32(e);
      const std::uint16_t len = le16(e + 4);
      x.start = le32(e + 8) | static_cast<std::uint64_t>(le16(e + 6)) << 32;
      if (len > 32768) {
        x.init = false;
        x.count = len - 32768u;
      } else {
        x.count = len;
      }
      // The extents of a file follow one another, each after the end of the
      // one before and within the blocks its index gives its leaf, none past
      // the last block a file can have: collected in that order, or the
      // tree is damaged (a file read from it would be stitched together
      // wrong).
      const std::uint64_t end = std::uint64_t{x.fileBlock} + x.count;
      if (end > kMaxFileBlocks) return sys::fail(pastLargest(x));
      if (x.fileBlock < lo || end > hi || (!list.empty() && x.fileBlock < endOf(list.back())))
        return sys::fail(outOfOrder(x.fileBlock));
      // It maps blocks where a file's data can lie, at least one.
      if (x.count == 0) return sys::fail(fmt::format("extent of no blocks at block {}", x.fileBlock));
      if (auto why = notFileBlocks(x.start, x.count))
        return sys::fail(fmt::format("extent at block {} maps {}", x.fileBlock, *why));
      list.push_back(x);
    } else {
      // The index entry's own first block, and the next one's: the blocks
      // its subtree may map.
      const std::uint64_t first = le32(e);
      const std::uint64_t next = i + 1 < entries ? std::uint64_t{le32(e + 12)} : hi;
      if (first < lo || next > hi || next < first) return sys::fail(outOfOrder(static_cast<std::uint32_t>(first)));
      const std::uint64_t child = le32(e + 4) | static_cast<std::uint64_t>(le16(e + 8)) << 32;
      if (auto why = notFileBlocks(child, 1))
        return sys::fail(fmt::format("extent index at block {} points to {}", first, *why));
      if (treeBlocks) treeBlocks->push_back(child);
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(blockSize_));
      if (child > static_cast<std::uint64_t>(INT64_MAX / blockSize_))
        return sys::fail(fmt::format("reading extent index block {}: past any disk", child));
      if (auto st = readFull({reinterpret_cast<char*>(buf.data()), buf.size()}, static_cast<std::int64_t>(child) * blockSize_); !st)
        return sys::fail(st.error().wrap(fmt::format("reading extent index block {}", child)));
      if (csum_) {
        // The checksum follows the room the block's header gives its entries.
        const std::size_t tail = 12 + 12 * std::size_t{le16(buf.data() + 4)};
        if (le16(buf.data()) != kExtentMagic || tail + 4 > buf.size())
          return sys::fail(fmt::format("extent block {}: bad extent header", child));
        if (crc32c(seed, buf.data(), tail) != le32(buf.data() + tail))
          return sys::fail(fmt::format("extent block {}: its checksum does not match: the block is damaged", child));
      }
      if (auto st = walkExtents(buf, depth + 1, eDepth - 1, seed, first, next, list, nodes, treeBlocks); !st) return st;
    }
  }
  return {};
}

Result<Reader> Inode::Open() const {
  if (!IsRegular()) return sys::fail("not a regular file");
  auto ext = extents();
  if (!ext) return std::unexpected(ext.error());
  return Reader(*this, std::move(*ext));
}

const Extent* Reader::find(std::uint32_t b) const {
  // The first extent whose end (in 32-bit arithmetic) lies after b.
  auto it = std::partition_point(ext_.begin(), ext_.end(), [&](const Extent& e) {
    return static_cast<std::uint32_t>(e.fileBlock + e.count) <= b;
  });
  if (it == ext_.end() || it->fileBlock > b) return nullptr;
  return &*it;
}

const Extent* Reader::nextAfter(std::uint32_t b) const {
  auto it = std::partition_point(ext_.begin(), ext_.end(), [&](const Extent& e) { return e.fileBlock <= b; });
  return it == ext_.end() ? nullptr : &*it;
}

ReadResult Reader::ReadAt(std::span<char> buf, std::int64_t off) const {
  ReadResult r;
  if (off < 0) {
    r.error = Error("negative offset");
    return r;
  }
  const std::int64_t size = in_.Size;
  const std::int64_t bs = in_.fs->blockSize();
  if (off >= size) {
    r.eof = true;
    return r;
  }
  while (r.n < buf.size()) {
    if (off >= size) {
      r.eof = true;
      return r;
    }
    const std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size() - r.n), size - off);
    const std::int64_t lb = off / bs;
    const std::int64_t within = off % bs;
    // Past the last block number a file can map: a hole to the end.
    const Extent* e = lb <= UINT32_MAX ? find(static_cast<std::uint32_t>(lb)) : nullptr;
    std::int64_t piece;
    char* dst = buf.data() + r.n;
    if (e) {
      const std::int64_t end = (static_cast<std::int64_t>(e->fileBlock) + e->count) * bs;
      piece = std::min(want, end - off);
      if (!e->init) {
        std::memset(dst, 0, static_cast<std::size_t>(piece));
      } else {
        const std::uint64_t phys = e->start + static_cast<std::uint64_t>(lb - e->fileBlock);
        if (phys > static_cast<std::uint64_t>(INT64_MAX / bs) - 1) {
          r.error = Error(fmt::format("block {} lies past any disk", phys));
          return r;
        }
        ReadResult s = in_.fs->source().ReadAt({dst, static_cast<std::size_t>(piece)}, static_cast<std::int64_t>(phys) * bs + within);
        r.n += s.n;
        if (s.error) {
          r.error = std::move(s.error);
          return r;
        }
        if (s.n < static_cast<std::size_t>(piece)) {
          r.eof = true;  // the source ended inside the file
          return r;
        }
        off += piece;
        continue;
      }
    } else {
      const Extent* next = lb <= UINT32_MAX ? nextAfter(static_cast<std::uint32_t>(lb)) : nullptr;
      const std::int64_t until = next ? static_cast<std::int64_t>(next->fileBlock) * bs : size;
      piece = std::min(want, until - off);
      std::memset(dst, 0, static_cast<std::size_t>(piece));
    }
    r.n += static_cast<std::size_t>(piece);
    off += piece;
  }
  return r;
}

namespace {

// A directory record's length as stored: in blocks of 64 KiB a whole block
// is kept as 0 or 65535, and the two low bits carry the top of the length.
std::size_t recordLength(std::uint16_t v, std::int64_t bs) {
  if (bs < 65536) return v;
  if (v == 65535 || v == 0) return static_cast<std::size_t>(bs);
  return (v & 65532u) | (static_cast<std::size_t>(v & 3u) << 16);
}

// What is wrong with an index block of a hashed directory (its root, whose
// count and limit lie at 32, or an inner node, at 8) under metadata_csum:
// its checksum lies after the room for `limit` index entries and covers the
// `count` entries in use and the tail itself. Nothing when it holds.
std::optional<std::string> indexDamage(const std::uint8_t* b, std::size_t bs, std::size_t at, std::uint32_t seed) {
  const std::size_t limit = le16(b + at), count = le16(b + at + 2);
  const std::size_t tail = at + 8 * limit;
  if (tail + 8 > bs || count > limit) return "its index does not fit the block";
  static constexpr std::uint8_t zero[4] = {0, 0, 0, 0};
  std::uint32_t c = crc32c(seed, b, at + 8 * count);
  c = crc32c(c, b + tail, 4);  // the tail's reserved word, then its checksum read as zero
  c = crc32c(c, zero, 4);
  if (c != le32(b + tail + 4)) return "its checksum does not match: the block is damaged";
  return std::nullopt;
}

// Whether block 0 of a hashed directory is laid out as the root of its
// index: "." in 12 bytes, ".." over the rest of the block, then the index's
// header (a zero word, the hash, its own length 8).
bool isIndexRoot(const std::uint8_t* b, std::int64_t bs) {
  return recordLength(le16(b + 4), bs) == 12 && b[6] == 1 && b[8] == '.' &&
         recordLength(le16(b + 16), bs) == static_cast<std::size_t>(bs) - 12 && b[18] == 2 && b[20] == '.' &&
         b[21] == '.' && le32(b + 24) == 0 && b[29] == 8;
}

}  // namespace

Result<std::vector<Entry>> Inode::ReadDir() const {
  if (!IsDir()) return sys::fail("not a directory");
  auto ext = extents();
  if (!ext) return std::unexpected(ext.error());
  const std::int64_t bs = fs->blockSize();
  // A directory's blocks run from block 0 to its size, each mapped and
  // initialised (e2fsck holds it to that). Every block its extents map is
  // read, up to its first kMaxDirBytes, whatever its size says; what departs
  // from that (a size below the blocks, a hole, an extent marked
  // uninitialised, blocks past the cap) is damage, listed, and the listing
  // says which blocks were read.
  const std::int64_t capBlocks = kMaxDirBytes / bs;
  std::int64_t mapped = 0;  // in blocks, to the end of the last extent
  std::int64_t pastCap = 0, firstPastCap = 0;
  for (const Extent& e : *ext) {
    const std::int64_t first = e.fileBlock, end = first + e.count;
    mapped = std::max(mapped, end);
    if (end > capBlocks) {
      // Sorted by their first block: the first extent to cross the cap holds the first block past it.
      if (pastCap == 0) firstPastCap = std::max(first, capBlocks);
      pastCap += end - std::max(first, capBlocks);
    }
  }
  const bool csum = fs->checksummed();
  const bool indexed = (flags & kFlagIndex) != 0;
  std::vector<Entry> out;
  auto note = [&](std::string what) { out.push_back({{}, 0, std::move(what)}); };
  auto blocks = [](std::int64_t first, std::int64_t last) {
    return first == last ? fmt::format("directory block {}", first) : fmt::format("directory blocks {} to {}", first, last);
  };
  if (Size < mapped * bs)
    note(fmt::format("its recorded size ({} bytes) is below the {} bytes of blocks it maps; {}", Size, mapped * bs,
                     pastCap == 0 ? std::string("all of them were read")
                                  : fmt::format("those in its first {} GiB were read, the {} past them not",
                                                kMaxDirBytes >> 30, pastCap)));
  // The blocks up to its size or its last extent that none maps.
  const std::int64_t sized = Size / bs + (Size % bs != 0);
  std::int64_t covered = 0;
  auto hole = [&](std::int64_t from, std::int64_t to) {
    note(fmt::format("{}: not mapped (a hole, which no directory has); no entries can be read there", blocks(from, to - 1)));
  };
  for (const Extent& e : *ext) {
    if (e.count == 0) continue;
    if (e.fileBlock > covered) hole(covered, e.fileBlock);
    covered = std::max(covered, static_cast<std::int64_t>(e.fileBlock) + e.count);
  }
  if (covered < sized) hole(covered, sized);
  if (pastCap > 0)
    note(fmt::format("not read: the {} {} it maps past its first {} GiB, from block {} on (a directory is read no "
                     "further); the entries there are missing",
                     pastCap, pastCap == 1 ? "block" : "blocks", kMaxDirBytes >> 30, firstPastCap));
  std::vector<char> buf(static_cast<std::size_t>(bs));
  const std::size_t len = buf.size();
  // Only blocks that extents map hold entries (a hole holds none), so a
  // directory is read over its extents, not over its size: a crafted size
  // cannot make the reader walk an endless hole.
  for (const Extent& e : *ext) {
    const std::int64_t first = e.fileBlock, stop = std::min(first + e.count, capBlocks);
    if (first >= stop) continue;
    // Its blocks hold what the directory wrote there: read, as e2fsck keeps them.
    if (!e.init)
      note(fmt::format("{}: marked uninitialised, which a directory's blocks never are; {} entries were read",
                       blocks(first, stop - 1), stop - first == 1 ? "its" : "their"));
    for (std::int64_t lb = first; lb < stop; lb++) {
      const std::uint64_t phys = e.start + static_cast<std::uint64_t>(lb - first);
      if (phys > static_cast<std::uint64_t>(INT64_MAX / bs) - 1) return sys::fail(fmt::format("block {} lies past any disk", phys));
      ReadResult s = fs->source().ReadAt({buf.data(), len}, static_cast<std::int64_t>(phys) * bs);
      if (s.error) return sys::fail(*s.error);
      if (s.n < len) return sys::fail(unexpectedEOF());
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
      // What of the block cannot be read; the entries it held are lost with it.
      auto damaged = [&](std::string_view what) {
        out.push_back({{}, 0, fmt::format("directory block {}: {}", lb, what)});
      };
      // A hashed directory's index holds no entries: its root (block 0) and
      // its inner nodes (one empty record over the whole block, then index
      // entries) are checked, not listed.
      const bool root = indexed && lb == 0;
      const bool node = indexed && lb > 0 && le32(p) == 0 && recordLength(le16(p + 4), bs) == len;
      if (root || node) {
        if (root && !isIndexRoot(p, bs)) {
          damaged("the root of its index is not laid out as one");
        } else if (csum) {
          if (auto d = indexDamage(p, len, root ? 32 : 8, csumSeed)) damaged(*d);
        }
        continue;
      }
      std::size_t end = len;
      if (csum) {
        const std::uint8_t* t = p + len - kDirTail;
        if (le32(t) != 0 || le16(t + 4) != kDirTail || t[6] != 0 || t[7] != 0xDE) {
          damaged("it has no room for its checksum");
          continue;
        }
        if (crc32c(csumSeed, p, len - kDirTail) != le32(t + 8)) {
          damaged("its checksum does not match: the block is damaged");
          continue;
        }
        end = len - kDirTail;
      }
      // The records chain from the block's start to its end (its checksum
      // record aside); one that does not fit ends what can be read of it.
      std::size_t pos = 0;
      for (int nth = 0; pos < end; nth++) {
        const std::size_t recLen = end - pos < 8 ? 0 : recordLength(le16(p + pos + 4), bs);
        if (recLen < 8 || recLen % 4 != 0 || recLen > end - pos) {
          damaged(fmt::format("the record at offset {} does not fit the block (length {}); the entries after it are lost",
                              pos, recLen));
          break;
        }
        const std::uint32_t ino = le32(p + pos);
        const std::uint8_t nameLen = p[pos + 6];
        if (ino != 0) {
          if (nameLen == 0 || 8u + nameLen > recLen) {
            damaged(fmt::format("the record at offset {} holds a name of {} bytes in {}", pos, nameLen, recLen));
          } else {
            std::string name(reinterpret_cast<const char*>(p + pos + 8), nameLen);
            // "." and ".." belong first and second in the first block, nowhere else.
            const bool dot = name == ".", dotdot = name == "..";
            if (dot || dotdot) {
              if (lb != 0 || nth != (dot ? 0 : 1))
                out.push_back({name, ino, fmt::format("the name \"{}\" out of its place", name)});
            } else if (name.find('\0') != std::string::npos) {
              out.push_back({std::move(name), ino, "the name holds a NUL byte"});
            } else {
              out.push_back({std::move(name), ino, {}});
            }
          }
        }
        pos += recLen;
      }
    }
  }
  return out;
}

Result<std::string> Inode::ReadLink() const {
  if (!IsSymlink()) return sys::fail("not a symlink");
  if (auto st = check(); !st) return std::unexpected(st.error());
  // No system makes a link to nothing, nor one whose target holds a NUL (its
  // text would end there): either is damage, never a link to make.
  if (Size == 0) return sys::fail("the symlink is empty (size 0)");
  // The target as stored ends at its first NUL or at the end of where it
  // is kept (the inode, or its one block); its size must say as much.
  std::string stored;
  if (!(flags & kFlagExtents) && Size < 60) {
    stored.assign(reinterpret_cast<const char*>(block.data()), block.size());
  } else {
    auto ext = extents();
    if (!ext) return std::unexpected(ext.error());
    // A target is shorter than one block (the kernel's limit is 4095 bytes).
    auto len = sys::checkedSize(Size, static_cast<std::uint64_t>(fs->blockSize()) - 1, "symlink size");
    if (!len) return std::unexpected(len.error());
    // Its block read whole, as far as the source holds it.
    ext4ro::Inode whole = *this;
    whole.Size = fs->blockSize();
    Reader rd(whole, std::move(*ext));
    stored.assign(static_cast<std::size_t>(whole.Size), '\0');
    ReadResult r = rd.ReadAt(stored, 0);
    if (r.error && r.n < *len) return sys::fail(*r.error);
    // The source ended inside the target: what was read is a prefix of it.
    if (r.n < *len) return sys::fail(fmt::format("short read ({} of the target's {} bytes)", r.n, *len));
    stored.resize(r.n);
  }
  std::string out = stored.substr(0, static_cast<std::size_t>(Size));
  if (out.find('\0') != std::string::npos) return sys::fail("the target holds a NUL byte");
  if (const std::size_t held = stored.find('\0'); held != out.size())
    return sys::fail(fmt::format("its recorded size ({} bytes) is shorter than the target it holds ({}{} bytes)", Size,
                                 held == std::string::npos ? "at least " : "",
                                 held == std::string::npos ? stored.size() : held));
  return out;
}

}  // namespace vorn::ext4ro
