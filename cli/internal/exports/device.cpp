/*
 * Serves byte-range reads of an export's volume by decoding its blocks on demand into a bounded
 * cache. A filesystem read enters through DeviceSource, which refuses ranges touching a part that
 * was not given, may queue upcoming blocks, then has Device split the range into blocks and copy
 * them out. Read-ahead threads and direct readers meet in Device::block, so both share one cache
 * and one table of decodes in progress. Device and DeviceSource each guard their state with their
 * own mutex, and neither is held while a block is decoded.
 */
#include "cli/internal/exports/device.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vorn::exports {

using sys::Error;
using sys::Result;

// ReadAt divides by blockSize, so it must be positive for a volume that is not empty.
Device::Device(const Bundle& b, const Decoder& d, std::int64_t size, std::int64_t blockSize, std::size_t limitBlocks,
               std::size_t limitBytes)
    : b_(b), d_(d), size_(size), bs_(blockSize), limitBlocks_(std::max<std::size_t>(limitBlocks, 1)),
      limitBytes_(limitBytes) {}

struct Device::flight {
  bool done = false;
  Result<std::shared_ptr<const std::string>> result;
};

Result<std::shared_ptr<const std::string>> Device::block(std::uint32_t n) const {
  std::shared_ptr<flight> mine;
  {
    std::unique_lock lock(mu_);
    if (auto it = cache_.find(n); it != cache_.end()) return it->second;
    if (auto it = flights_.find(n); it != flights_.end()) {
      // Holding a reference of its own keeps the flight alive after the decoding thread erases it
      // from flights_.
      std::shared_ptr<flight> other = it->second;
      landed_.wait(lock, [&] { return other->done; });
      return other->result;
    }
    mine = std::make_shared<flight>();
    flights_.emplace(n, mine);
  }
  // Starts as a success holding null, and stays so when ReadBlock succeeds without data: that is
  // how an absent block is reported.
  Result<std::shared_ptr<const std::string>> out;
  if (auto r = b_.ReadBlock(n, d_); !r)
    out = std::unexpected(std::move(r.error()));
  else if (*r)
    out = std::make_shared<const std::string>(std::move(**r));

  std::lock_guard lock(mu_);
  // The flight is removed and the block cached under one lock, so no reader can find the block in
  // neither place and decode it a second time.
  flights_.erase(n);
  mine->result = out;
  mine->done = true;
  landed_.notify_all();
  if (!out) return out;
  const std::shared_ptr<const std::string>& data = *out;
  const std::size_t cost = data ? data->size() : 0;
  // With the default 32 MiB limit and 4 MiB blocks, eight fit; a ninth would make 36 MiB, so the
  // oldest goes. A 64 MiB block empties the cache, and the loop then ends on the empty order_ and
  // lets it in. Absent blocks cost no bytes but count towards limitBlocks_.
  while (!order_.empty() && (cache_.size() >= limitBlocks_ || bytes_ + cost > limitBytes_)) {
    auto old = cache_.find(order_.front());
    if (old != cache_.end()) {
      if (old->second) bytes_ -= old->second->size();
      cache_.erase(old);
    }
    order_.pop_front();
  }
  cache_.emplace(n, data);
  order_.push_back(n);
  bytes_ += cost;
  return out;
}

ReadAtResult Device::ReadAt(std::span<char> buf, std::int64_t off) const {
  ReadAtResult r;
  if (off < 0) {
    r.error = Error("negative offset");
    return r;
  }
  if (off >= size_) {
    r.eof = true;
    return r;
  }
  std::int64_t pos = off;
  while (r.n < buf.size()) {
    // Reached only while the buffer still has room, so a read that ends exactly at the volume's
    // end does not report eof.
    if (pos >= size_) {
      r.eof = true;
      return r;
    }
    const std::int64_t blockNo = pos / bs_;
    const std::int64_t within = pos % bs_;
    // With 4096-byte blocks, offset 5000 is block 1, byte 904; a 10000-byte read takes 3192 bytes
    // there, then goes on at the start of block 2.
    const auto piece = static_cast<std::size_t>(
        std::min({static_cast<std::int64_t>(buf.size() - r.n), bs_ - within, size_ - pos}));
    if (blockNo > static_cast<std::int64_t>(UINT32_MAX)) {
      std::memset(buf.data() + r.n, 0, piece);  // past any block number an export can name
    } else {
      auto data = block(static_cast<std::uint32_t>(blockNo));
      if (!data) {
        r.error = std::move(data.error());
        return r;
      }
      char* dst = buf.data() + r.n;
      const std::string* blk = data->get();
      // Stays 0 for an absent block, and falls short of piece when the decoded block is shorter;
      // the remainder is zeroed so no stale buffer bytes get through.
      std::size_t have = 0;
      if (blk && static_cast<std::size_t>(within) < blk->size())
        have = std::min(piece, blk->size() - static_cast<std::size_t>(within));
      if (have) std::memcpy(dst, blk->data() + within, have);
      if (have < piece) std::memset(dst + have, 0, piece - have);
    }
    r.n += piece;
    pos += static_cast<std::int64_t>(piece);
  }
  return r;
}

bool Device::cached(std::uint32_t n) const {
  std::lock_guard lock(mu_);
  return cache_.count(n) != 0;
}

std::size_t Device::cachedBlocks() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

std::size_t Device::cachedBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

namespace {
// Blocks decoded ahead of a read that goes on from the block before it, and
// the threads that decode them.
constexpr std::uint32_t kAheadBlocks = 4;
constexpr int kAheadThreads = 4;
// Blocks remembered as already asked for, so a run of small reads asks once.
constexpr std::size_t kAskedBlocks = 256;
}  // namespace

DeviceSource::~DeviceSource() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a worker between testing the condition and going to sleep cannot
    // miss the wake-up. Workers drop what is still queued, but a decode under way is finished
    // before the join returns.
    stop_ = true;
  }
  cv_.notify_all();
  threads_.clear();  // joins
}

void DeviceSource::readAhead(std::uint32_t from) const {
  const std::int64_t bs = d_.BlockSize();
  bool added = false;
  {
    std::lock_guard lock(mu_);
    for (std::uint32_t i = 0; i < kAheadBlocks; i++) {
      const std::uint32_t n = from + i;
      // The first test catches wrap-around past the largest 32-bit number; the second stops at the
      // volume's end.
      if (n < from || static_cast<std::int64_t>(n) * bs >= d_.Size()) break;
      // If blocks 11 to 14 were asked for, a call from 12 adds only 15.
      if (!asked_.insert(n).second) continue;
      recent_.push_back(n);
      if (recent_.size() > kAskedBlocks) {
        asked_.erase(recent_.front());
        recent_.pop_front();
      }
      queue_.push_back(n);
      added = true;
    }
    // Threads start with the first queued block, so a source that is never read in sequence has
    // none.
    if (added && threads_.empty())
      for (int t = 0; t < kAheadThreads; t++) threads_.emplace_back([this] { decodeAhead(); });
  }
  if (added) cv_.notify_all();
}

void DeviceSource::decodeAhead() const {
  for (;;) {
    std::uint32_t n;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      n = queue_.front();
      queue_.pop_front();
    }
    (void)d_.block(n);  // into the cache; a failure is met again by the read that needs the block
  }
}

std::vector<MissingPart> MissingParts(const Bundle& b) {
  std::vector<MissingPart> out;
  for (const std::int64_t n : b.Missing)
    for (const auto& p : b.manifest.parts)
      if (p.n == n) out.push_back({n, p.first_block, p.last_block});
  return out;
}

ext4ro::ReadResult DeviceSource::ReadAt(std::span<char> buf, std::int64_t off) const {
  const std::int64_t bs = d_.BlockSize();
  if (!missing_.empty() && bs > 0 && off >= 0 && !buf.empty() && off < d_.Size()) {
    const std::int64_t first = off / bs;
    // The last byte is what counts: 4096 bytes at offset 4096 end at byte 8191, still block 1, so
    // a missing block 2 does not fail the read.
    const std::int64_t last = (std::min(off + static_cast<std::int64_t>(buf.size()), d_.Size()) - 1) / bs;
    for (const MissingPart& m : missing_)
      if (first <= m.last && last >= m.first) {
        ext4ro::ReadResult out;
        out.error = sys::Error(fmt::format("block {} lies in part {}, which was not given",
                                           std::max<std::int64_t>(first, m.first), m.n));
        return out;
      }
  }
  if (bs > 0 && off > 0 && !buf.empty() && off < d_.Size()) {
    const std::int64_t first = off / bs;
    const std::int64_t last = std::min(off + static_cast<std::int64_t>(buf.size()), d_.Size()) - 1;
    // The block before being cached is the sign of a sequential read. The bound on the last block
    // keeps the + 1 within 32 bits. Queuing comes before the read itself so that the threads can
    // decode while this one does.
    if (last / bs < static_cast<std::int64_t>(UINT32_MAX) && first > 0 && d_.cached(static_cast<std::uint32_t>(first - 1)))
      readAhead(static_cast<std::uint32_t>(last / bs + 1));
  }
  ReadAtResult r = d_.ReadAt(buf, off);
  ext4ro::ReadResult out;
  out.n = r.n;
  out.eof = r.eof;
  out.error = std::move(r.error);
  return out;
}

}  // namespace vorn::exports
