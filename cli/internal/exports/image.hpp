// An opened export as the volume it copies: the whole volume written as one
// raw disk image file, or read in place through a block device that decodes
// blocks on demand.
//
//   auto report = WriteImage(bundle, decoder, "backups.img", false, progress);
//
//   Device dev(bundle, decoder, m.blocks.size_bytes, m.blocks.block_bytes);
//   auto r = dev.ReadAt(buf, off);           // what the filesystem reader reads through
//
// Blocks the export does not hold (never stored, or in a part that was not
// given) read as zeros in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/exports/decode.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

// Blocks read and decoded at once while an image is written.
inline constexpr int kImageWorkers = 4;

struct ImageReport {
  std::string image;                        // the image path
  std::int64_t size_bytes = 0;              // the image size
  std::int64_t blocks_written = 0;
  std::int64_t zero_blocks = 0;
  std::vector<std::int64_t> missing_parts;  // omitted when empty
  std::string key_fingerprint;              // omitted when empty
};

// (blocks done, blocks in the bundle). Called from one thread at a time, with
// the done count rising by one each call.
using ImageProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// How an image write spreads its work: `workers` threads read and decode
// blocks into a ring of `chunks` buffers, each gathering the blocks of about
// `chunkBytes` of volume; the calling thread writes each buffer's runs in
// ascending order as soon as its blocks are in. Tests shrink it to cross
// every boundary with a few blocks.
struct ImageWriterShape {
  int workers = kImageWorkers;
  std::int64_t chunkBytes = std::int64_t{8} << 20;
  std::size_t chunks = 4;
};

// Writes the volume of the export as a raw image at `path`.
//
// Refuses, writing nothing, when parts are missing and !allowMissing:
//   "part(s) [2 3] of this export were not given; the image would have holes
//    where their blocks belong (--allow-missing to write it anyway)"
// and when the parts' manifests and indexes are not what their checksum lists
// say, disagree, or list other block counts than the manifest (Bundle::CheckParts).
// The file is created with mode 0600, or truncated and set to 0600 when it
// exists, before any block is written; it is sized to the volume size up front
// so that whatever is not written reads as zero (and stays a hole where the
// file system allows). Blocks are read and decoded by kImageWorkers threads
// at once and written from one thread in ascending order, neighbours
// gathered into one large write (long aligned runs go past the page cache
// where the file system allows it, the rest is flushed behind the writer as
// it goes); all-zero blocks are counted and skipped, and
// within a written block every all-zero page of the file system is skipped
// too, so the image is as sparse as the volume; a block that runs past the
// volume size is cut there. The first failing block (lowest number) ends the
// write with its error; the blocks before it are written and stay. Last, the
// file is flushed to stable storage: when only that fails, the error is
// returned and *flushed (when given) still receives the report.
sys::Result<ImageReport> WriteImage(const Bundle& b, const Decoder& d, const std::string& path, bool allowMissing,
                                    const ImageProgress& progress = {}, ImageReport* flushed = nullptr,
                                    const ImageWriterShape& shape = {});

// The outcome of a positional read: n bytes were copied; eof when the end of
// the volume came before the buffer was full; error when a block could not be
// read (n then counts the bytes copied before it).
struct ReadAtResult {
  std::size_t n = 0;
  bool eof = false;
  std::optional<sys::Error> error;
  bool ok() const { return !eof && !error; }
};

// Most decoded blocks a device keeps, and most bytes they may hold together
// (blocks can be 64 MiB each). The newest block always stays, whatever its size.
inline constexpr std::size_t kDeviceCacheBlocks = 128;
inline constexpr std::size_t kDeviceCacheBytes = std::size_t{32} << 20;

// A random-access view of the volume over an opened export. Decoded blocks
// are kept first in, first out (a read does not refresh a block's place);
// a block the export does not hold is kept as "none" and costs no bytes.
// Reading and decoding happen outside the lock, so concurrent readers decode
// different blocks in parallel, and a reader that wants a block another one is
// decoding waits for that one instead of decoding it again; a failed block is
// not kept and is tried again on the next read. The bundle and decoder must outlive the device.
class Device {
 public:
  // size and blockSize: the manifest's blocks.size_bytes and blocks.block_bytes.
  Device(const Bundle& b, const Decoder& d, std::int64_t size, std::int64_t blockSize,
         std::size_t limitBlocks = kDeviceCacheBlocks, std::size_t limitBytes = kDeviceCacheBytes);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::int64_t Size() const { return size_; }
  std::int64_t BlockSize() const { return bs_; }

  // Fills buf from the volume at off. A negative offset fails ("negative
  // offset"); an offset at or past the size reads nothing and reports eof.
  ReadAtResult ReadAt(std::span<char> buf, std::int64_t off) const;

  // The decoded bytes of block n (null for a block not in the export).
  sys::Result<std::shared_ptr<const std::string>> block(std::uint32_t n) const;

  // What the cache holds now (for tests and diagnostics).
  bool cached(std::uint32_t n) const;
  std::size_t cachedBlocks() const;
  std::size_t cachedBytes() const;

 private:
  const Bundle& b_;
  const Decoder& d_;
  std::int64_t size_;
  std::int64_t bs_;
  std::size_t limitBlocks_;
  std::size_t limitBytes_;

  mutable std::mutex mu_;
  mutable std::unordered_map<std::uint32_t, std::shared_ptr<const std::string>> cache_;
  mutable std::list<std::uint32_t> order_;  // oldest first
  mutable std::size_t bytes_ = 0;
  struct flight;  // a block being decoded, and what came of it
  mutable std::unordered_map<std::uint32_t, std::shared_ptr<flight>> flights_;
  mutable std::condition_variable landed_;
};

}  // namespace vorn::exports
