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
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/exports/decode.hpp"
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

}  // namespace vorn::exports
