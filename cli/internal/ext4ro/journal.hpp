// The journal of an ext4 filesystem (jbd2), replayed in memory: what a copy
// taken while the filesystem was mounted holds in its journal, committed but
// not yet written to its home blocks, is read from the journal instead.
//
//   auto r = journal::replay(source, blockSize, size, journalExtents, journalBytes);
//   journal::ReplaySource over(source, blockSize, std::move(r->copies));
//   // every block read through `over` is its latest committed copy
//
// Transactions are read from the log's start with their sequence numbers,
// as the kernel's recovery reads them: descriptor blocks and their tags
// (escaped blocks restored), revoke blocks and commit blocks, checked where
// the journal carries checksums (v1, v2 and v3). The replay ends at the
// first transaction without a valid commit, and a block revoked in a
// transaction is not taken from it or from one before it. Nothing is
// written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cli/internal/ext4ro/ext4ro.hpp"

namespace vorn::ext4ro::journal {

// The latest committed copy of filesystem block `home`: journal data at
// filesystem block `copy`, whose first four bytes were escaped (zeroed
// because they read as the journal's magic number) when `escaped`.
struct Copy {
  std::uint64_t home = 0;
  std::uint64_t copy = 0;
  bool escaped = false;
};

struct Replayed {
  std::vector<Copy> copies;  // sorted by home, one per block
  std::int64_t transactions = 0;
};

// Reads the journal kept in the filesystem blocks that `map` gives (the
// journal inode's extents, journalBytes long) on src, and gives the block
// copies its committed transactions leave. Blocks named past size bytes
// (when size > 0) are damage. An error says why the journal cannot be
// replayed: its superblock or a block of it cannot be read, does not hold
// together or does not match its checksum, or it needs what is not read
// here (fast commits, an unknown feature).
sys::Result<Replayed> replay(const Source& src, std::int64_t blockSize, std::int64_t size,
                             const std::vector<Extent>& map, std::uint64_t journalBytes);

// A source whose blocks with a copy are read from that copy, every other
// byte from the source below (which must outlive it).
class ReplaySource : public Source {
 public:
  ReplaySource(const Source& below, std::int64_t blockSize, std::vector<Copy> copies)
      : below_(below), bs_(blockSize), copies_(std::move(copies)) {}
  ReadResult ReadAt(std::span<char> buf, std::int64_t off) const override;

 private:
  const Source& below_;
  std::int64_t bs_;
  std::vector<Copy> copies_;
};

// The big-endian CRC-32 (polynomial 0x04C11DB7, no reflection, no inversion)
// that a v1 journal checksum chains over a transaction's blocks.
std::uint32_t crc32be(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace vorn::ext4ro::journal
