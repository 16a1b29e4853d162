#include "cli/internal/exports/image.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "cli/internal/exports/leftover.hpp"
#include "cli/internal/exports/random_name.hpp"
#include "cli/internal/sys/disk.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"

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

// Alignment of buffers, offsets and lengths of direct writes, and the
// smallest piece written that way (a smaller one gains nothing from skipping
// the cache and would wait for the disk alone).
constexpr std::size_t kDirectAlign = 4096;
constexpr std::size_t kDirectMin = 256 << 10;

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

// A buffer whose start is aligned for direct writes.
class PageBuf {
 public:
  PageBuf() = default;
  PageBuf(const PageBuf&) = delete;
  PageBuf& operator=(const PageBuf&) = delete;
  ~PageBuf() { std::free(p_); }
  bool allocate(std::size_t n) {
    n = (std::max<std::size_t>(n, 1) + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    p_ = static_cast<char*>(std::aligned_alloc(kDirectAlign, n));
    return p_ != nullptr;
  }
  char* data() { return p_; }

 private:
  char* p_ = nullptr;
};

// Writes through the page cache, or past it where the system allows it and
// a piece is large and aligned enough to gain from it.
class DirectWriter {
 public:
  DirectWriter(int fd, const std::string& path, std::size_t directMin) : fd_(fd), path_(path), min_(directMin) {}

  sys::Status write(const char* p, std::size_t n, std::int64_t off) {
    if (canDirect_ && n >= min_ && reinterpret_cast<std::uintptr_t>(p) % kDirectAlign == 0 &&
        off % static_cast<std::int64_t>(kDirectAlign) == 0) {
      const std::size_t whole = n / kDirectAlign * kDirectAlign;
      if (auto st = writeDirect(p, whole, off); !st) return st;
      p += whole, n -= whole, off += static_cast<std::int64_t>(whole);
      if (n == 0) return {};
    }
    if (auto st = setDirect(false); !st) return st;
    if (dirtyFrom_ < 0 || off < dirtyFrom_) dirtyFrom_ = off;
    dirtyTo_ = std::max(dirtyTo_, off + static_cast<std::int64_t>(n));
    return pwriteAll(fd_, p, n, off, path_);
  }

  // Starts writing back what went through the cache, on a thread of its own,
  // so that the last flush finds little left to do and this thread goes on.
  void startFlush() {
    if (dirtyFrom_ < 0) return;
#ifdef SYNC_FILE_RANGE_WRITE
    {
      std::lock_guard lock(flushMu_);
      if (flushFrom_ < 0 || dirtyFrom_ < flushFrom_) flushFrom_ = dirtyFrom_;
      flushTo_ = std::max(flushTo_, dirtyTo_);
    }
    if (!flusher_.joinable())
      flusher_ = std::jthread([this](std::stop_token stop) {
        std::unique_lock lock(flushMu_);
        for (;;) {
          flushCv_.wait(lock, stop, [&] { return flushFrom_ >= 0; });
          if (flushFrom_ < 0) return;  // stopped
          const std::int64_t from = flushFrom_, to = flushTo_;
          flushFrom_ = -1, flushTo_ = 0;
          lock.unlock();
          ::sync_file_range(fd_, from, to - from, SYNC_FILE_RANGE_WRITE);
          lock.lock();
        }
      });
    flushCv_.notify_one();
#endif
    dirtyFrom_ = -1, dirtyTo_ = 0;
  }

  // Waits for the write-back thread to hand its last range to the system,
  // and leaves the descriptor (shared with the caller's) writing through
  // the cache again.
  void finish() {
    (void)setDirect(false);
    if (!flusher_.joinable()) return;
    flusher_.request_stop();
    flusher_.join();
  }

 private:
  sys::Status writeDirect(const char* p, std::size_t n, std::int64_t off) {
#ifdef O_DIRECT
    if (!direct_) {
      const int fl = ::fcntl(fd_, F_GETFL);
      if (fl < 0 || ::fcntl(fd_, F_SETFL, fl | O_DIRECT) != 0) {
        canDirect_ = false;  // not on this file system
        return write(p, n, off);
      }
      direct_ = true;
    }
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EINVAL) {
        // The file system takes the flag but not such a write: through the cache from here on.
        canDirect_ = false;
        return write(p, n, off);
      }
      if (w < 0) return sys::fail(sys::errnoError("write " + path_, errno));
      if (w == 0) return sys::fail(sys::errnoError("write " + path_, EIO));
      p += w, n -= static_cast<std::size_t>(w), off += w;
      if (n % kDirectAlign != 0) {
        canDirect_ = false;  // a short write left an unaligned rest
        return write(p, n, off);
      }
    }
    return {};
#else
    canDirect_ = false;
    return write(p, n, off);
#endif
  }

  sys::Status setDirect(bool on) {
#ifdef O_DIRECT
    if (direct_ == on) return {};
    const int fl = ::fcntl(fd_, F_GETFL);
    if (fl < 0 || ::fcntl(fd_, F_SETFL, on ? fl | O_DIRECT : fl & ~O_DIRECT) != 0)
      return sys::fail(sys::errnoError("fcntl " + path_, errno));
    direct_ = on;
#endif
    (void)on;
    return {};
  }

  int fd_;
  const std::string& path_;
  std::size_t min_;
  bool canDirect_ = true;
  bool direct_ = false;
  std::int64_t dirtyFrom_ = -1, dirtyTo_ = 0;  // written through the cache since the last startFlush
  std::mutex flushMu_;
  std::condition_variable_any flushCv_;
  std::int64_t flushFrom_ = -1, flushTo_ = 0;  // handed to the write-back thread, guarded by flushMu_
  std::jthread flusher_;
};

}  // namespace

sys::Status diskHoldsImage(const std::string& what, std::int64_t diskBytes, std::int64_t imageBytes) {
  if (diskBytes >= imageBytes) return {};
  return sys::fail(fmt::format("{} holds {} bytes; the image needs {}", what, diskBytes, imageBytes));
}

Result<ImageReport> WriteImage(const Bundle& b, const Decoder& d, const std::string& path, bool allowMissing,
                               const ImageProgress& progress, ImageReport* flushed, const ImageWriterShape& shape,
                               bool fresh, int into) {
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

  // O_NONBLOCK: a fifo is never waited on (without a reader the open fails
  // at once); a file or a disk ignores the flag.
  const int how = fresh ? O_CREAT | O_EXCL | O_NOFOLLOW : O_CREAT | O_TRUNC;
  sys::Fd fd(into >= 0 ? ::fcntl(into, F_DUPFD_CLOEXEC, 0)
                       : ::open(path.c_str(), O_WRONLY | how | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return sys::fail(sys::errnoError("open " + path, errno));
  if (into >= 0) fresh = false;  // the caller's to remove
  // A new image that is not written whole goes again.
  struct RemoveNew {
    const std::string& path;
    bool armed;
    ~RemoveNew() {
      if (armed) ::unlink(path.c_str());
    }
  } removeNew{path, fresh};
  // The image holds decrypted data: an existing file readable by others is
  // made private before a single block goes into it.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return sys::fail(path + ": not a regular file or a disk");
  // A disk is written in place, by us alone (a mounted one is refused), and
  // cannot be sized: it must hold the image, and every byte of the image is
  // written, zeros included, as nothing reads as zero on its own there.
  const bool isDisk = S_ISBLK(st.st_mode);
  const bool inPlace = isDisk || shape.inPlace;
  if (isDisk && into < 0) {
    auto own = sys::openDiskExclusive(path);
    if (!own) return sys::fail(own.error());
    fd = std::move(*own);
  }
  if (isDisk) {
    auto have = sys::diskSize(fd.get(), path);
    if (!have) return sys::fail(have.error());
    if (auto held = diskHoldsImage(path, *have, size); !held) return std::unexpected(held.error());
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    return sys::fail(sys::errnoError("chmod " + path, errno)
                         .wrap("cannot make the image private (mode 0600) before writing decrypted data"));
  // A file given open is emptied only now that the checks have passed: a
  // refused write leaves it as it was.
  if (!inPlace && into >= 0 && ::ftruncate(fd.get(), 0) != 0)
    return sys::fail(sys::errnoError("truncate " + path, errno));
  // From here on a failure leaves the target changed (ImageChanged); a file
  // opened by name here is new or was emptied as it was opened.
  const bool emptied = !inPlace && into >= 0;
  auto changed = [](Error e) { return sys::fail(std::move(e.with(ImageChanged{}))); };
  if (!inPlace && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return changed(
        sys::errnoError("truncate " + path, errno).wrap(fmt::format("cannot size the image to {} bytes", size)));
  // The file system's own block: an all-zero one inside a written block is
  // left out too, so that it stays a hole.
  std::int64_t page = st.st_blksize;
  if (page < 512 || page > (1 << 20) || (page & (page - 1)) != 0) page = 4096;

  ImageReport report;
  report.image = path;
  report.size_bytes = size;
  report.missing_parts = b.Missing;
  report.key_fingerprint = d.Fingerprint;

  const std::vector<std::uint32_t> blocks = b.Blocks();
  const std::size_t total = blocks.size();

  // The workers take the blocks one at a time in ascending order, read and
  // decode them with their own buffers, and copy each block's bytes into its
  // slot of a chunk: `per` blocks (by position in `blocks`) of `stride` bytes
  // each. The chunks go round a ring of buffers. This thread takes the blocks
  // in order as they come in, writes runs of neighbouring blocks with one
  // write each and hands a chunk's buffer back once it is written; so the
  // file is written from one thread, sequentially, and nothing waits on the
  // image's lock. Only the part of a block inside the volume takes a slot.
  const std::int64_t stride = std::min(bs, size);
  const std::size_t per =
      bs >= size ? 1 : static_cast<std::size_t>(std::max<std::int64_t>(1, shape.chunkBytes / bs));
  const std::size_t nChunks = (total + per - 1) / per;
  // Blocks larger than a chunk: two buffers, one filling while one is written.
  const std::size_t ringWant = per == 1 && bs > shape.chunkBytes ? 2 : std::max<std::size_t>(shape.chunks, 2);
  const std::size_t ringSize = std::min(nChunks, ringWant);
  std::vector<PageBuf> ring(ringSize);
  for (auto& buf : ring)
    if (!buf.allocate(per * static_cast<std::size_t>(stride))) {
      Error e(fmt::format("not enough memory to gather blocks of {} bytes for writing", bs));
      return emptied ? changed(std::move(e)) : sys::fail(std::move(e));
    }

  // What each slot of the ring holds, guarded by mu. A worker publishes a
  // block (whatever became of it) only once its chunk has a buffer, so only
  // the blocks of the chunks in the ring are ever published.
  enum : std::uint8_t { Pending, Data, Zero, Failed };
  struct Slot {
    std::uint8_t state = Pending;
    std::size_t len = 0;  // bytes in the slot, for Data
  };
  std::mutex mu;
  std::condition_variable cvIn, cvRing;
  std::vector<Slot> slots(per * ringSize);
  std::map<std::size_t, Error> errors;       // of failed blocks, by position
  std::vector<std::size_t> holds(ringSize);  // the chunk each buffer is for now
  for (std::size_t r = 0; r < ringSize; r++) holds[r] = r;
  std::size_t awaited = SIZE_MAX;            // the block the writing thread waits for
  bool quit = false;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stopAt{SIZE_MAX};  // no block after the first failed one is started

  auto worker = [&] {
    BlockScratch scratch;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= total || i > stopAt.load()) return;
      const std::uint32_t n = blocks[i];
      auto r = b.ReadBlockInto(n, d, scratch);
      std::uint8_t got = Data;
      std::span<const char> data;
      std::size_t len = 0;
      std::optional<Error> failed;
      // A block that starts at or past the end has no place in the image:
      // never left out unsaid (CheckParts refuses such an export first).
      if (b.manifest.pastVolumeEnd(n))
        failed = Error(fmt::format("block {} lies past the end of the volume ({} bytes in {}-byte blocks)",
                                   BlockName(n), size, bs));
      else if (!r)
        failed = std::move(r.error());
      if (failed) {
        got = Failed;
        for (std::size_t cur = stopAt.load(); i < cur && !stopAt.compare_exchange_weak(cur, i);) {
        }
      } else {
        if (*r) data = **r;
        if (static_cast<std::int64_t>(data.size()) > bs) data = data.first(static_cast<std::size_t>(bs));
        if (allZero(data.data(), data.size())) {
          got = Zero;
        } else {
          const std::int64_t off = static_cast<std::int64_t>(n) * bs;
          len = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(data.size()), size - off));
        }
      }
      const std::size_t c = i / per;
      {
        std::unique_lock lock(mu);
        cvRing.wait(lock, [&] { return quit || holds[c % ringSize] == c; });
        if (quit) return;
      }
      if (got == Data)
        std::memcpy(ring[c % ringSize].data() + (i % per) * static_cast<std::size_t>(stride), data.data(), len);
      std::lock_guard lock(mu);
      Slot& slot = slots[i % slots.size()];
      slot.state = got;
      slot.len = len;
      if (failed) errors.emplace(i, std::move(*failed));
      if (awaited == i) cvIn.notify_one();
    }
  };

  // Large aligned pieces go straight to the disk, past the page cache: no
  // copy into it and nothing left to flush at the end. The rest is written
  // through the cache and flushed as each chunk is done.
  DirectWriter out(fd.get(), path, kDirectMin);
  // In place, what the blocks leave out (blocks not stored, all-zero ones)
  // is set to zero as the writing passes it: everything before zeroedTo is
  // written or zeroed.
  std::int64_t zeroedTo = 0;
  PageBuf zeros;
  constexpr std::size_t kZeroPiece = std::size_t{1} << 20;
  auto writeZeros = [&](std::int64_t from, std::int64_t to) -> sys::Status {
    if (!zeros.data()) {
      if (!zeros.allocate(kZeroPiece)) return sys::fail("not enough memory for a buffer of zeros");
      std::memset(zeros.data(), 0, kZeroPiece);
    }
    while (from < to) {
      // Pieces that end on a piece boundary, so that they stay aligned.
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(to - from, static_cast<std::int64_t>(kZeroPiece) - from % static_cast<std::int64_t>(kZeroPiece)));
      if (auto w = out.write(zeros.data(), n, from); !w) return w;
      from += static_cast<std::int64_t>(n);
    }
    return {};
  };
  auto zeroUpTo = [&](std::int64_t to) -> sys::Status {
    const std::int64_t from = zeroedTo;
    if (to <= from) return {};
    zeroedTo = to;
    // The aligned middle by the disk itself where it can; the rest, or all
    // of it where it cannot, written.
    constexpr std::int64_t kAlign = kDirectAlign;
    const std::int64_t a = (from + kAlign - 1) / kAlign * kAlign, z = to / kAlign * kAlign;
    if (isDisk && shape.zeroOffload && a < z && sys::zeroDiskRange(fd.get(), a, z)) {
      if (auto w = writeZeros(from, a); !w) return w;
      return writeZeros(z, to);
    }
    return writeZeros(from, to);
  };
  auto writeSegment = [&](const char* p, std::size_t len, std::int64_t off) -> sys::Status {
    if (inPlace) {
      if (auto z = zeroUpTo(off); !z) return z;
      zeroedTo = std::max(zeroedTo, off + static_cast<std::int64_t>(len));
    }
    return out.write(p, len, off);
  };
  // Leaves out every all-zero page of the file system: they read as zero
  // already. In place nothing reads as zero unwritten: the run goes whole.
  auto writeRun = [&](const char* p, std::size_t len, std::int64_t off) -> sys::Status {
    if (inPlace) return writeSegment(p, len, off);
    std::size_t i = 0, from = SIZE_MAX;
    while (i < len) {
      const std::size_t end =
          std::min(len, i + static_cast<std::size_t>(page - (off + static_cast<std::int64_t>(i)) % page));
      const bool zero = allZero(p + i, end - i);
      if (!zero && from == SIZE_MAX) from = i;
      if (zero && from != SIZE_MAX) {
        if (auto w = writeSegment(p + from, i - from, off + static_cast<std::int64_t>(from)); !w) return w;
        from = SIZE_MAX;
      }
      i = end;
    }
    if (from != SIZE_MAX) return writeSegment(p + from, len - from, off + static_cast<std::int64_t>(from));
    return {};
  };

  auto writeAll = [&]() -> sys::Status {
    std::int64_t done = 0;
    auto tick = [&](std::int64_t& counter) {
      counter++;
      done++;
      if (progress) progress(done, static_cast<std::int64_t>(total));
    };
    for (std::size_t c = 0; c < nChunks; c++) {
      char* buf = ring[c % ringSize].data();
      // The run being gathered: slots [runFirst, runFirst + runBlocks) of this chunk.
      std::size_t runFirst = 0, runBlocks = 0, runLen = 0;
      std::int64_t runOff = 0;
      auto flush = [&]() -> sys::Status {
        if (runBlocks == 0) return {};
        auto w = writeRun(buf + runFirst * static_cast<std::size_t>(stride), runLen, runOff);
        if (!w) return w;
        for (std::size_t k = 0; k < runBlocks; k++) tick(report.blocks_written);
        runBlocks = 0;
        return {};
      };
      const std::size_t last = std::min(total, (c + 1) * per);
      for (std::size_t i = c * per; i < last; i++) {
        Slot& slot = slots[i % slots.size()];
        std::uint8_t s;
        std::size_t len;
        {
          std::unique_lock lock(mu);
          awaited = i;
          cvIn.wait(lock, [&] { return slot.state != Pending; });
          awaited = SIZE_MAX;
          s = slot.state, len = slot.len;
        }
        if (s == Failed) {
          // The blocks before the failing one are written and stay.
          if (auto w = flush(); !w) return w;
          std::lock_guard lock(mu);
          return sys::fail(std::move(errors.at(i)));
        }
        if (s == Zero) {
          if (auto w = flush(); !w) return w;
          tick(report.zero_blocks);
          continue;
        }
        const std::int64_t off = static_cast<std::int64_t>(blocks[i]) * bs;
        if (runBlocks && runOff + static_cast<std::int64_t>(runLen) == off && runLen % static_cast<std::size_t>(stride) == 0) {
          runBlocks++;
          runLen += len;
          continue;
        }
        if (auto w = flush(); !w) return w;
        runFirst = i % per, runBlocks = 1, runLen = len, runOff = off;
      }
      if (auto w = flush(); !w) return w;
      out.startFlush();
      {
        std::lock_guard lock(mu);
        holds[c % ringSize] = c + ringSize;
        for (std::size_t k = 0; k < per; k++) slots[(c % ringSize) * per + k] = Slot{};
      }
      cvRing.notify_all();
    }
    return {};
  };

  sys::Status written;
  {
    std::vector<std::jthread> threads;
    const auto workers = std::min<std::size_t>(static_cast<std::size_t>(std::max(shape.workers, 1)), total);
    for (std::size_t i = 0; i < workers; i++) threads.emplace_back(worker);
    written = writeAll();
    {
      std::lock_guard lock(mu);
      stopAt = 0;
      quit = true;
    }
    cvRing.notify_all();
  }
  // In place, the image's tail after the last block written.
  if (written && inPlace) written = zeroUpTo(size);
  out.finish();
  if (!written) return changed(std::move(written.error()));
  if (::fsync(fd.get()) != 0) {
    Error e = sys::errnoError("sync " + path, errno);
    if (flushed) *flushed = report;
    return changed(std::move(e));
  }
  if (int e = ::close(fd.release()) == 0 ? 0 : errno; e != 0) {
    if (flushed) *flushed = report;
    return changed(sys::errnoError("close " + path, e));
  }
  if (flushed) *flushed = report;
  removeNew.armed = false;
  return report;
}

namespace {

// The folder of path and its last element ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Removes the partial images of `base` in the folder dfd that killed runs
// left: named as ours and exactly what a run makes (judgeLeftover: a
// regular file of this user's, mode 0600, one link, that no writer holds
// locked). Anything else under such a name stays, and is named in
// leftAlone (as `named`, out's folder as given, followed by its name).
void removeStalePartials(int dfd, const std::string& base, const std::string& named, std::vector<std::string>* leftAlone) {
  DIR* list = ::fdopendir(::fcntl(dfd, F_DUPFD_CLOEXEC, 0));
  if (!list) return;
  ::rewinddir(list);
  while (dirent* e = ::readdir(list)) {
    if (partialOf(e->d_name) != base) continue;
    sys::Fd f(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const Leftover v = judgeLeftover(f.get(), false);
    struct stat st {}, now {};
    if (v == Leftover::Ours && ::fstat(f.get(), &st) == 0 &&
        ::fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      ::unlinkat(dfd, e->d_name, 0);
      continue;
    }
    if (leftAlone) leftAlone->push_back(exports::leftAlone(named + e->d_name, v == Leftover::Ours ? Leftover::NotOurs : v));
  }
  ::closedir(list);
}

}  // namespace

Result<PartialImage> PartialImage::create(const std::string& out, std::vector<std::string>* leftAlone) {
  const auto [dir, base] = splitPath(out);
  sys::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return sys::fail(sys::errnoError("create " + out + std::string(kPartialMark) + "...", errno));
  return create(dfd.get(), base, out, leftAlone);
}

Result<PartialImage> PartialImage::create(int dirfd, const std::string& name, const std::string& out,
                                          std::vector<std::string>* leftAlone) {
  const std::string named = out.substr(0, out.size() - std::min(out.size(), name.size()));  // out's folder as given
  removeStalePartials(dirfd, name, named, leftAlone);
  for (int tries = 0; tries < 16; tries++) {
    PartialImage p;
    p.dir_ = sys::Fd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!p.dir_) return sys::fail(sys::errnoError("create " + out + std::string(kPartialMark) + "...", errno));
    p.name_ = name;
    p.temp_ = partialName(name);
    p.path_ = named + p.temp_;
    p.fd_ = ::openat(dirfd, p.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (p.fd_ < 0) {
      const int e = errno;
      p.temp_.clear();
      if (e == EEXIST) continue;
      return sys::fail(sys::errnoError("create " + out + std::string(kPartialMark) + "...", e));
    }
    int rc;
    while ((rc = ::flock(p.fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return sys::fail(sys::errnoError("lock " + p.path_, errno));
    // Exactly what the next run takes for a killed run's once it is free,
    // whatever the file-creation mask.
    ::fchmod(p.fd_, 0600);
    // Another run may have taken the fresh file for a killed run's before
    // it was locked, and removed it: then another name.
    struct stat mine {}, now {};
    if (::fstat(p.fd_, &mine) == 0 && ::fstatat(dirfd, p.temp_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == now.st_dev && mine.st_ino == now.st_ino)
      return p;
    p.placed_ = true;  // not ours to remove any more
  }
  return sys::fail(fmt::format("create a partial image beside {}: every name tried was taken", out));
}

PartialImage::PartialImage(PartialImage&& o) noexcept
    : path_(std::move(o.path_)),
      dir_(std::move(o.dir_)),
      name_(std::move(o.name_)),
      temp_(std::move(o.temp_)),
      fd_(std::exchange(o.fd_, -1)),
      placed_(std::exchange(o.placed_, true)) {}

PartialImage::~PartialImage() {
  if (fd_ < 0) return;
  if (!placed_ && !temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);  // still locked: no one else takes it meanwhile
  ::close(fd_);
}

sys::Status PartialImage::place(const std::string& out) {
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0)
    return sys::fail(sys::errnoError("rename " + path_ + " to " + out, errno));
  placed_ = true;
  if (::fsync(dir_.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
    return sys::fail(sys::errnoError("sync the folder of " + out, errno));
  return {};
}

}  // namespace vorn::exports
