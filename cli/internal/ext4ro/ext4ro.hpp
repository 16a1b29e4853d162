// A read-only ext4 reader: lists directories, reads regular files and
// symlink targets of a filesystem that is not mounted, from any random-access
// source of bytes (a disk image file, or the block device over an export).
//
//   auto fs = ext4ro::FS::Open(source, size);
//   auto root = fs->Inode(ext4ro::kRootInode);
//   for (const auto& e : *root->ReadDir()) ...
//
// It reads what ext4's mkfs makes (extent-mapped files, linear or hashed
// directories read linearly) and refuses the rest with an error rather than
// misreading it: meta block groups, bigalloc, any other feature it does not
// read, and inode records under 128 bytes are "unsupported: ..." for the
// whole filesystem; an inode kept inline, encrypted or block-mapped is
// "unsupported: ..." on its own, and the rest reads.
// Damage is never read as something else: where the filesystem carries
// metadata checksums (metadata_csum, CRC-32C) the superblock, every inode,
// every extent tree block and every directory block is checked against its
// own, and a structure that cannot be read as ext4 lays it out (a directory
// record running past its block, a name with a NUL byte, an inode of no file
// type) is the error of what holds it, never the quiet end of a listing.
// A copy taken while the filesystem was mounted (its superblock says the
// journal needs recovery) is read as the kernel mounts it: the journal's
// committed transactions are replayed in memory before anything else is
// read, so every block comes from its latest committed copy (journal.hpp);
// where the journal cannot be replayed, the home blocks are read as they
// stand and journal() says why. It never writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/internal/sys/error.hpp"

namespace vorn::ext4ro {

inline constexpr std::uint32_t kRootInode = 2;

// The class of the unsupported-content refusals: "unsupported: ...".
struct Unsupported : sys::Cause {};
sys::Error unsupported(std::string_view what);

// The outcome of a positional read: n bytes placed; eof when the end of the
// data came before the buffer was full; error when the read failed (n then
// counts the bytes placed before it). A count below the buffer's length
// always comes with eof or an error.
struct ReadResult {
  std::size_t n = 0;
  bool eof = false;
  std::optional<sys::Error> error;
  bool ok() const { return !eof && !error; }
};

// A random-access source of bytes. Safe to read from one thread at a time
// at least; FS itself keeps no state between calls but a small cache of the
// inode table block read last (locked, so any thread may call it).
class Source {
 public:
  virtual ~Source() = default;
  virtual ReadResult ReadAt(std::span<char> buf, std::int64_t off) const = 0;
};

// A source over an open file descriptor (not owned), read with pread.
class FileSource : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ReadResult ReadAt(std::span<char> buf, std::int64_t off) const override;

 private:
  int fd_;
};

class FS;
class Reader;

// What became of the journal when a filesystem was opened.
struct JournalReplay {
  bool needed = false;    // the superblock says the journal needs recovery
  bool replayed = false;  // ... and it was replayed
  std::int64_t transactions = 0;  // committed transactions applied
  std::int64_t blocks = 0;        // blocks read from the journal's copies
  // Why a journal that needs recovery was not replayed; the filesystem is
  // then read as its home blocks stand, its last changes missing or mixed.
  std::string problem;
};

// What became of the files a crash left half-way, as the kernel's recovery
// finishes them once the journal is replayed: the inodes on the orphan list
// (the chain from the superblock's last orphan through each inode's
// deletion time, and the entries of the orphan file where the filesystem
// keeps one). A file with links is read to its size, its blocks past it let
// go (an extension or a cut caught half-way); an inode with no links is
// let go (a file removed while still open). Nothing is written.
struct OrphanCleanup {
  std::int64_t truncated = 0;  // files with links, read to their size
  std::int64_t deleted = 0;    // inodes with no links, let go
  // What of the list could not be followed: a chain that loops, an entry
  // naming an inode that cannot be read, is not in use or cannot be cut to
  // its size, a block of the orphan file that is damaged. The entries before
  // it are finished; the files it did not reach read as they stand.
  std::vector<std::string> damage;
  // Why the list was left as it stands (a filesystem marked as having
  // errors: the kernel leaves its list to e2fsck); empty when it was not.
  std::string notFinished;
  bool any() const { return truncated > 0 || deleted > 0 || !damage.empty() || !notFinished.empty(); }
};

// One entry of a directory listing. An entry with Damage set stands for
// what of the directory could not be read instead: a block whose checksum
// does not match or whose records do not chain (Name empty: the entries it
// held are lost with it), blocks laid out as no directory's are (Name
// empty), or one record (Name as it stands, holding a NUL byte or a "." or
// ".." out of its place).
struct Entry {
  std::string Name;
  std::uint32_t Inode = 0;
  std::string Damage;
};

// One mapped run of file blocks.
struct Extent {
  std::uint32_t fileBlock = 0;
  std::uint32_t count = 0;
  std::uint64_t start = 0;
  bool init = true;
};

struct Inode {
  std::uint32_t Num = 0;
  std::uint16_t Mode = 0;
  std::int64_t Size = 0;
  std::int64_t MTime = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t DTime = 0;  // set when the inode was deleted
  std::uint16_t Links = 0;
  std::uint32_t flags = 0;
  // On the orphan list with links: read to its size, its blocks past the
  // size let go as the kernel's recovery lets them go (not damage).
  bool cutToSize = false;
  std::array<std::uint8_t, 60> block{};
  // The seed of the checksums of the blocks this inode owns (metadata_csum).
  std::uint32_t csumSeed = 0;
  const FS* fs = nullptr;

  std::uint16_t type() const { return Mode & 0xF000; }
  bool IsDir() const { return type() == 0x4000; }
  bool IsRegular() const { return type() == 0x8000; }
  bool IsSymlink() const { return type() == 0xA000; }
  // A fifo, a character or block device, or a socket: nothing to read.
  bool IsSpecial() const { return type() == 0x1000 || type() == 0x2000 || type() == 0x6000 || type() == 0xC000; }
  // "inode %d: no valid file type (mode %#o)" for a mode that is none of
  // the seven types (an entry naming a cleared or damaged inode).
  sys::Status checkType() const;
  // "inode %d is deleted (...)" for one with no links or a deletion time:
  // an entry naming it names what is no longer a file (its blocks may hold
  // another's data by now).
  sys::Status checkLinked() const;

  // A reader over a regular file ("not a regular file" otherwise).
  sys::Result<Reader> Open() const;
  // The directory's entries in on-disk order, "." and ".." left out. Every
  // block its extents map is read, one marked uninitialised too, up to the
  // directory's first 4 GiB. What no directory has is damage, each given
  // as an entry with Damage set that says what was read: a recorded size
  // below the blocks mapped (all read), a hole, an extent marked
  // uninitialised (read), blocks past 4 GiB (not read).
  sys::Result<std::vector<Entry>> ReadDir() const;
  // A symlink's target: never empty, without a NUL byte, read whole (a
  // source that ends inside it is an error, not a shorter target), and as
  // long as its recorded size (a target stored longer is damage).
  sys::Result<std::string> ReadLink() const;

  // Inline data and encryption are refused ("unsupported: ...").
  sys::Status check() const;
  // The file's extents in order of fileBlock. A tree that does not hold
  // together is damage, as e2fsck finds it: extents that come out of order,
  // overlap or leave the blocks their index gives them ("extents out of
  // order at block N"), that end past the last block a file can have, or,
  // for a file or a symlink, an initialised block that starts past its size
  // ("extent past the largest block ... may have (...)"; the block its size
  // ends in, or the one after an exact end, is its own, as e2fsck has it);
  // an extent of no blocks, and one (or an index entry) that maps a block
  // where no file's data can lie: block 0 or below the first data block,
  // past the filesystem's last block, or the filesystem's own metadata
  // (superblocks and group descriptors with their backups, bitmaps, inode
  // tables, the journal). Of an inode cut to its size (cutToSize), the
  // blocks from the one after its size on are let go, as the kernel's
  // recovery frees them, and are no damage.
  sys::Result<std::vector<Extent>> extents() const;
};

// An open regular file (or a directory or symlink read as bytes).
class Reader {
 public:
  Reader(const Inode& in, std::vector<Extent> ext) : in_(in), ext_(std::move(ext)) {}
  std::int64_t Size() const { return in_.Size; }
  // The contract of a positional read; at or past Size: nothing and eof.
  // Holes and uninitialised extents read as zeros without reading the source.
  ReadResult ReadAt(std::span<char> buf, std::int64_t off) const;
  const std::vector<Extent>& extents() const { return ext_; }

  // The extent holding logical block b; null when b lies in a hole.
  const Extent* find(std::uint32_t b) const;
  // The first extent that starts after logical block b; null when none.
  const Extent* nextAfter(std::uint32_t b) const;

 private:
  Inode in_;
  std::vector<Extent> ext_;
};

class FS {
 public:
  // Reads the superblock of the filesystem on source; size is the source's
  // length in bytes. The source must outlive the FS. A journal that needs
  // recovery is replayed first (see journal()).
  static sys::Result<FS> Open(const Source& source, std::int64_t size);

  const JournalReplay& journal() const { return journal_; }
  // What became of the orphan list (see OrphanCleanup).
  const OrphanCleanup& orphans() const { return orphans_; }

  // The inode numbered num ("inode %d is out of range" for 0 or past the count;
  // "inode %d: size %d is out of range (0 to %d)" past maxFileBytes();
  // "inode %d: its checksum does not match: the inode is damaged").
  sys::Result<ext4ro::Inode> Inode(std::uint32_t num) const;

  std::int64_t blockSize() const { return blockSize_; }
  // The most bytes a file can hold: 2^32 logical blocks. An inode whose size
  // is larger is refused when read.
  std::uint64_t maxFileBytes() const { return static_cast<std::uint64_t>(blockSize_) << 32; }
  std::uint32_t inodeCount() const { return inodeCount_; }
  std::int64_t descSize() const { return descSize_; }
  // Whether the metadata carries checksums (metadata_csum), all checked.
  bool checksummed() const { return csum_; }
  // The filesystem's blocks (s_blocks_count).
  std::uint64_t blocksCount() const { return blocksCount_; }
  // Why physical blocks [start, start + count) can hold no file's data or
  // extent tree, or nothing when they can.
  std::optional<std::string> notFileBlocks(std::uint64_t start, std::uint64_t count) const;

  // Reads exactly buf.size() bytes at off; a short read fails.
  sys::Status readFull(std::span<char> buf, std::int64_t off) const;
  const Source& source() const { return *r_; }

 private:
  friend struct ext4ro::Inode;
  // Collects the extents of the tree below node into list, in order, each
  // checked to map blocks in [lo, hi) after the one before it.
  sys::Status walkExtents(std::span<const std::uint8_t> node, int depth, int wantDepth, std::uint32_t seed,
                          std::uint64_t lo, std::uint64_t hi, std::vector<Extent>& list, std::size_t& nodes,
                          std::vector<std::uint64_t>* treeBlocks = nullptr) const;
  // The checksum of an inode record (metadata_csum), and whether it holds.
  bool inodeChecksumHolds(std::uint32_t num, const std::uint8_t* raw, std::uint32_t& seed) const;

  // The inode table block read last, and the group whose table it was:
  // inodes listed together mostly lie together, so a walk reads each
  // block of the table once.
  struct InodeCache {
    std::mutex mu;
    std::uint32_t group = UINT32_MAX;
    std::uint64_t table = 0;    // the group's inode table (block number)
    std::int64_t blockOff = -1; // where the held block lies in the source
    std::vector<std::uint8_t> block;
  };
  sys::Result<std::uint64_t> inodeTable(std::uint32_t group) const;
  // Reads where the filesystem keeps its own metadata (group descriptors,
  // the journal's blocks) into metadata_.
  sys::Status mapMetadata(const std::uint8_t* sb);
  // The filesystem over source as its blocks stand, its journal not replayed.
  static sys::Result<FS> openHome(const Source& source, std::int64_t size);
  // ... and with its journal replayed.
  static sys::Result<FS> openReplayed(const Source& source, std::int64_t size);
  // Finishes the orphan list in memory (orphans_, cut_).
  void finishOrphans();
  // The orphan numbered num as the kernel's recovery takes it, or why it
  // cannot be taken.
  sys::Result<ext4ro::Inode> orphan(std::uint32_t num) const;
  // Whether inode num is marked in use in its group's inode bitmap.
  sys::Result<bool> inodeInUse(std::uint32_t num) const;
  // The entries of the orphan file's blocks (its damage into orphans_).
  std::vector<std::uint32_t> orphanFileEntries();
  // Where the journal (inode num) lies: its blocks in order of journal
  // block, through its extents or its block map, and the blocks that map
  // them.
  struct JournalMap {
    std::vector<Extent> extents;
    std::vector<std::uint64_t> tree;
    std::uint64_t bytes = 0;
  };
  sys::Result<JournalMap> mapJournal(std::uint32_t num) const;
  sys::Status mapBlocks(const std::uint8_t* ptrs, std::size_t n, int level, std::uint64_t first, std::uint64_t count,
                        JournalMap& m, std::size_t& nodes) const;

  // Blocks [start, end) of the filesystem's own metadata, sorted, none
  // overlapping another.
  struct Region {
    std::uint64_t start = 0, end = 0;
    std::uint8_t kind = 0;
  };

  const Source* r_ = nullptr;
  std::shared_ptr<InodeCache> cache_ = std::make_shared<InodeCache>();
  std::int64_t size_ = 0;
  std::int64_t blockSize_ = 0;
  std::int64_t inodeSize_ = 0;
  std::uint32_t inodesPerGroup_ = 0;
  std::uint32_t firstDataBlock_ = 0;
  std::int64_t descSize_ = 0;
  std::int64_t gdtOffset_ = 0;
  std::uint32_t inodeCount_ = 0;
  std::uint32_t features_ = 0;
  bool csum_ = false;
  std::uint32_t csumSeed_ = 0;
  std::uint64_t blocksCount_ = 0;
  // Of the superblock, for the orphan list.
  std::uint32_t compat_ = 0, roCompat_ = 0, firstIno_ = 11, lastOrphan_ = 0, orphanFile_ = 0;
  std::uint16_t state_ = 0;
  OrphanCleanup orphans_;
  // The orphans with links, sorted: read to their size.
  std::shared_ptr<const std::vector<std::uint32_t>> cut_ = std::make_shared<std::vector<std::uint32_t>>();
  std::shared_ptr<const std::vector<Region>> metadata_ = std::make_shared<std::vector<Region>>();
  // The journal: where it lies, or why it cannot be read; and what its
  // replay gave.
  std::shared_ptr<const JournalMap> journalMap_;
  std::string journalProblem_;
  JournalReplay journal_;
  // The source the blocks are read through once the journal is replayed.
  std::shared_ptr<const Source> own_;
};

}  // namespace vorn::ext4ro
