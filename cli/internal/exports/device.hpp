// An opened export read in place as the volume it copies: a block device
// that decodes blocks on demand.
//
//   Device dev(bundle, decoder, m.blocks.size_bytes, m.blocks.block_bytes);
//   auto r = dev.ReadAt(buf, off);           // what the filesystem reader reads through
//
// Blocks the export does not hold (never stored, or in a part that was not
// given) read as zeros, as they do in a written image (image.hpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/exports/decode.hpp"
#include "cli/internal/ext4ro/ext4ro.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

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

// The volume of an opened export as an ext4 source (reads through a Device).
// A read that goes on from the block before it (a file's data, a table read
// in order) has the next few blocks decoded ahead on threads of the source's
// own, so reading on meets them decoded; what is decoded ahead lives in the
// device's cache and is bounded by it.
//
// The blocks of parts that were not given are no zeros to read but a
// failure of the read that needs them: "block %d lies in part %d, which was
// not given", so what needs them (a file, a folder, an inode) is listed as
// not extracted rather than filled with zeros.
struct MissingPart {
  std::int64_t n = 0;
  std::uint32_t first = 0, last = 0;  // its first and last block, as the manifest gives them
};
// The parts of the bundle that were not given, with their blocks.
std::vector<MissingPart> MissingParts(const Bundle& b);

class DeviceSource : public ext4ro::Source {
 public:
  explicit DeviceSource(const Device& d, std::vector<MissingPart> missing = {}) : d_(d), missing_(std::move(missing)) {}
  ~DeviceSource() override;
  DeviceSource(const DeviceSource&) = delete;
  DeviceSource& operator=(const DeviceSource&) = delete;
  ext4ro::ReadResult ReadAt(std::span<char> buf, std::int64_t off) const override;

 private:
  void readAhead(std::uint32_t from) const;
  void decodeAhead() const;

  const Device& d_;
  const std::vector<MissingPart> missing_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::deque<std::uint32_t> queue_;        // blocks to decode ahead
  mutable std::deque<std::uint32_t> recent_;       // the latest blocks asked for, oldest first
  mutable std::unordered_set<std::uint32_t> asked_;  // the same, to look up
  mutable bool stop_ = false;
  mutable std::vector<std::jthread> threads_;
};

}  // namespace vorn::exports
