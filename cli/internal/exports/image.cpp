#include "cli/internal/exports/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

namespace vorn::exports {

using sys::Error;
using sys::Result;

namespace {

bool allZero(const char* p, std::size_t n) {
  if (n == 0) return true;
  // Data blocks usually show a non-zero byte at once; only a zero-looking
  // block pays for the full comparison.
  std::size_t head = std::min<std::size_t>(n, 64);
  for (std::size_t i = 0; i < head; i++)
    if (p[i]) return false;
  return std::memcmp(p, p + 1, n - 1) == 0;
}

sys::Status pwriteAll(int fd, const char* p, std::size_t n, std::int64_t off, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return sys::fail(sys::errnoError("write " + path, errno));
    }
    if (w == 0) return sys::fail(sys::errnoError("write " + path, EIO));
    p += w, n -= static_cast<std::size_t>(w), off += w;
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's errno (0 when it succeeded).
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

Result<ImageReport> WriteImage(const Bundle& b, const Decoder& d, const std::string& path, bool allowMissing,
                               const ImageProgress& progress, ImageReport* flushed) {
  if (!b.Missing.empty() && !allowMissing)
    return sys::fail(fmt::format(
        "part(s) {} of this export were not given; the image would have holes where their blocks belong "
        "(--allow-missing to write it anyway)",
        partList(b.Missing)));

  // Nothing the parts say is used before it is checked: a damaged manifest
  // or index would otherwise write a wrong image and call it a success.
  if (auto st = b.CheckParts(); !st) return std::unexpected(st.error());

  const std::int64_t size = b.manifest.blocks.size_bytes;
  const std::int64_t bs = b.manifest.blocks.block_bytes;
  if (size <= 0 || bs <= 0) return sys::fail("the export does not say the volume's size and block size");

  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return sys::fail(sys::errnoError("open " + path, errno));
  // The image holds decrypted data: an existing file readable by others is
  // made private before a single block goes into it.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + path, errno));
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    return sys::fail(sys::errnoError("chmod " + path, errno)
                         .wrap("cannot make the image private (mode 0600) before writing decrypted data"));
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return sys::fail(sys::errnoError("truncate " + path, errno).wrap(fmt::format("cannot size the image to {} bytes", size)));

  ImageReport report;
  report.image = path;
  report.size_bytes = size;
  report.missing_parts = b.Missing;
  report.key_fingerprint = d.Fingerprint;

  const std::vector<std::uint32_t> blocks = b.Blocks();
  const auto total = static_cast<std::int64_t>(blocks.size());

  // Workers take the next batch of blocks (about 1 MiB of volume), read,
  // decode and write them at their own offsets: no thread waits for
  // another's block. Each worker reuses its buffers and decompression
  // contexts, and writes large blocks straight from the decoded bytes; small
  // blocks that follow one another are gathered into one write. Counting and
  // progress go under one lock, once a batch, so progress sees one rising count.
  constexpr std::int64_t kBatchBytes = 1 << 20;
  constexpr std::int64_t kGatherBelow = 256 << 10;
  const auto batch = static_cast<std::size_t>(std::max<std::int64_t>(1, kBatchBytes / bs));
  const bool gather = bs < kGatherBelow;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<std::pair<std::uint32_t, Error>> firstError;

  auto failBlock = [&](std::uint32_t n, Error e) {
    std::lock_guard lock(mu);
    if (!firstError || n < firstError->first) firstError.emplace(n, std::move(e));
    stop = true;
  };

  auto worker = [&] {
    BlockScratch scratch;
    ByteBuf run;
    std::size_t runLen = 0;
    std::int64_t runOff = 0;
    std::uint32_t runFirst = 0;
    if (gather) run.reserve(static_cast<std::size_t>(kBatchBytes + bs));
    auto flush = [&]() -> bool {
      if (runLen == 0) return true;
      auto w = pwriteAll(fd.get(), run.data(), runLen, runOff, path);
      runLen = 0;
      if (!w) failBlock(runFirst, std::move(w.error()));
      return w.has_value();
    };
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t first = next.fetch_add(batch);
      if (first >= blocks.size()) return;
      const std::size_t last = std::min(first + batch, blocks.size());
      std::int64_t written = 0, zeros = 0;
      for (std::size_t i = first; i < last && !stop.load(std::memory_order_relaxed); i++) {
        const std::uint32_t n = blocks[i];
        auto r = b.ReadBlockInto(n, d, scratch);
        if (!r) {
          flush();
          return failBlock(n, std::move(r.error()));
        }
        std::span<const char> data;
        if (*r) data = **r;
        if (static_cast<std::int64_t>(data.size()) > bs) data = data.first(static_cast<std::size_t>(bs));
        if (allZero(data.data(), data.size())) {
          zeros++;
          continue;
        }
        written++;
        // A block that starts at or past the end writes nothing (compared
        // before multiplying: n × block size may not fit in 64 bits).
        if (static_cast<std::int64_t>(n) > (size - 1) / bs) continue;
        const std::int64_t off = static_cast<std::int64_t>(n) * bs;
        auto len = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(data.size()), size - off));
        if (!gather) {
          if (auto w = pwriteAll(fd.get(), data.data(), len, off, path); !w) return failBlock(n, std::move(w.error()));
          continue;
        }
        if (runLen && (runOff + static_cast<std::int64_t>(runLen) != off || runLen + len > static_cast<std::size_t>(kBatchBytes)))
          if (!flush()) return;
        if (runLen == 0) runOff = off, runFirst = n;
        std::memcpy(run.data() + runLen, data.data(), len);
        runLen += len;
      }
      if (!flush()) return;
      std::lock_guard lock(mu);
      for (std::int64_t k = 0; k < written + zeros; k++) {
        (k < written ? report.blocks_written : report.zero_blocks)++;
        if (progress) progress(report.blocks_written + report.zero_blocks, total);
      }
    }
  };

  {
    std::vector<std::jthread> threads;
    const auto workers = static_cast<std::size_t>(std::min<std::int64_t>(kImageWorkers, total));
    for (std::size_t i = 0; i < workers; i++) threads.emplace_back(worker);
  }
  if (firstError) return sys::fail(std::move(firstError->second));

  if (::fsync(fd.get()) != 0) {
    Error e = sys::errnoError("sync " + path, errno);
    if (flushed) *flushed = report;
    return sys::fail(std::move(e));
  }
  if (int e = fd.close(); e != 0) {
    if (flushed) *flushed = report;
    return sys::fail(sys::errnoError("close " + path, e));
  }
  if (flushed) *flushed = report;
  return report;
}

// ---- block device ------------------------------------------------------------

Device::Device(const Bundle& b, const Decoder& d, std::int64_t size, std::int64_t blockSize, std::size_t limitBlocks,
               std::size_t limitBytes)
    : b_(b), d_(d), size_(size), bs_(blockSize), limitBlocks_(std::max<std::size_t>(limitBlocks, 1)),
      limitBytes_(limitBytes) {}

Result<std::shared_ptr<const std::string>> Device::block(std::uint32_t n) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(n); it != cache_.end()) return it->second;
  }
  auto r = b_.ReadBlock(n, d_);
  if (!r) return std::unexpected(std::move(r.error()));
  std::shared_ptr<const std::string> data;
  if (*r) data = std::make_shared<const std::string>(std::move(**r));
  const std::size_t cost = data ? data->size() : 0;

  std::lock_guard lock(mu_);
  // Another reader that missed on the same block may have kept it meanwhile.
  if (auto it = cache_.find(n); it != cache_.end()) return it->second;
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
  return data;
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
    if (pos >= size_) {
      r.eof = true;
      return r;
    }
    const std::int64_t blockNo = pos / bs_;
    const std::int64_t within = pos % bs_;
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

}  // namespace vorn::exports
