#include "cli/internal/exports/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "cli/internal/sys/fd.hpp"

namespace vorn::exports {

using sys::Error;

namespace {

// mkdir -p with mode 0755 (subject to the umask); an existing folder is fine.
sys::Status makeDirs(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return sys::fail(sys::errnoError("mkdir " + cur, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys::fail(sys::errnoError("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return sys::fail(sys::errnoError("mkdir " + path, ENOTDIR));
  return {};
}

// Opens name in the folder dirfd for writing, created with perm or
// truncated; a symlink at name is replaced, never followed.
int createFile(int dirfd, const std::string& name, mode_t perm) {
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, perm);
    if (fd >= 0 || errno != ELOOP) return fd;
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return -1;
  }
  errno = ELOOP;
  return -1;
}

sys::Status pwriteFull(int fd, const char* p, std::size_t n, std::int64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return sys::fail(sys::errnoError("write", errno));
    }
    p += w, n -= static_cast<std::size_t>(w), off += w;
  }
  return {};
}

// Copies the data of one regular file: creates the target (named in its
// folder) and writes the file's mapped runs at their offsets, then sizes it:
// holes and unwritten runs stay holes, and nothing is read past what the
// extents hold. The byte count, or the error (a partial target stays).
sys::Result<std::int64_t> copyFile(const ext4ro::Reader& rd, std::int64_t fsBlock, int dirfd, const std::string& name,
                                   mode_t perm, std::int64_t mtime, std::vector<char>& buf) {
  sys::Fd fd(createFile(dirfd, name, perm));
  if (!fd) return sys::fail(sys::errnoError("open " + name, errno));
  const std::int64_t size = rd.Size();
  std::optional<Error> err;
  bool shortRead = false;
  for (const auto& x : rd.extents()) {
    if (!x.init || err || shortRead) continue;
    std::int64_t off = static_cast<std::int64_t>(x.fileBlock) * fsBlock;
    const std::int64_t end = std::min(size, (static_cast<std::int64_t>(x.fileBlock) + x.count) * fsBlock);
    while (off < end) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - off, static_cast<std::int64_t>(buf.size())));
      ext4ro::ReadResult r = rd.ReadAt({buf.data(), want}, off);
      if (r.n > 0)
        if (auto st = pwriteFull(fd.get(), buf.data(), r.n, off); !st) {
          err = st.error();
          break;
        }
      off += static_cast<std::int64_t>(r.n);
      if (r.error) {
        err = *r.error;
        break;
      }
      if (r.n < want) {
        shortRead = true;
        break;
      }
    }
  }
  if (!err && !shortRead && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) err = sys::errnoError("truncate", errno);
  if (!err && !shortRead) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd.get(), times);
  }
  int closeErr = ::close(fd.release()) == 0 ? 0 : errno;
  if (err) return std::unexpected(*err);
  if (closeErr) return sys::fail(sys::errnoError("close", closeErr));
  if (shortRead) return sys::fail("short read");
  return size;
}

// Files copied at once. The walk itself (listing, creating folders, links)
// stays on the calling thread; only the files' data moves to the copiers.
constexpr int kCopiers = 4;
// Files handed out and not yet reported, at most: bounds open folders and memory.
constexpr std::size_t kPendingFiles = 64;

// One regular file handed to the copiers.
struct FileJob {
  ext4ro::Reader reader;
  std::shared_ptr<sys::Fd> dir;  // its folder, open while the copy runs
  std::string name;
  mode_t perm = 0644;
  std::int64_t mtime = 0;
  bool done = false;  // guarded by the pool's lock
  sys::Result<std::int64_t> result;
};

// What the walk did, in the order it did it. Outcomes are reported (counted,
// skipped, logged, passed to progress) in that order, on the walking thread,
// once everything before them is done; so the report and the callbacks come
// out as one thread doing it all would give them.
struct Event {
  enum Kind : std::uint8_t { File, Skip, Log, DirTimes } kind;
  std::string rel;   // File, Skip: the relative path
  std::string text;  // Skip: the reason; Log: the message
  std::shared_ptr<FileJob> job;
  std::shared_ptr<sys::Fd> dir;  // DirTimes: the folder, its times set after all of its files
  std::int64_t mtime = 0;
};

class Walker {
 public:
  Walker(const ext4ro::FS& fs, const std::string& dest, ExtractReport& rep, const ExtractProgress& progress,
         const ExtractLog& log)
      : fs_(fs), dest_(dest), rep_(rep), progress_(progress), log_(log) {
    entered_.insert(ext4ro::kRootInode);
  }
  ~Walker() { finish(); }

  // Reports everything handed out, waiting for the copies still running.
  void finish() {
    report(true);
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cvWork_.notify_all();
    copiers_.clear();  // joins
  }

  // The directory `dir`, open as dirfd, at relative path rel ("/" for the root).
  sys::Status walk(const ext4ro::Inode& dir, const std::shared_ptr<sys::Fd>& dirfd, const std::string& rel) {
    auto entries = dir.ReadDir();
    if (!entries) {
      skip(rel, "cannot list: " + entries.error().text());
      return {};
    }
    std::unordered_set<std::string> seen;
    for (const auto& e : *entries) {
      const std::string child = rel == "/" ? "/" + e.Name : rel + "/" + e.Name;
      const std::string target = dest_ + child;
      // A name with a "/" would lead the path through what was written
      // before; a second entry of one name would write over the first.
      if (e.Name.find('/') != std::string::npos) {
        skip(child, "the name holds a \"/\", which no file name here can");
        continue;
      }
      if (!seen.insert(e.Name).second) {
        skip(child, "a second entry of this name in the same directory");
        continue;
      }
      auto in = fs_.Inode(e.Inode);
      if (!in) {
        skip(child, in.error().text());
        continue;
      }
      if (in->IsDir()) {
        if (!entered_.insert(in->Num).second) {
          skip(child, "directory loop");
          continue;
        }
        auto sub = std::make_shared<sys::Fd>(openDir(dirfd->get(), e.Name));
        if (!*sub) return sys::fail(sys::errnoError("mkdir " + target, errno));
        rep_.Dirs++;
        if (auto st = walk(*in, sub, child); !st) return st;
        // Its times are set once every file in it is written (writing one
        // would change them again).
        push(Event{Event::DirTimes, {}, {}, nullptr, std::move(sub), in->MTime});
      } else if (in->IsSymlink()) {
        auto link = in->ReadLink();
        if (!link) {
          skip(child, "cannot read symlink: " + link.error().text());
          continue;
        }
        if (::unlinkat(dirfd->get(), e.Name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
          ::unlinkat(dirfd->get(), e.Name.c_str(), AT_REMOVEDIR);
        int rc;
        do rc = ::symlinkat(link->c_str(), dirfd->get(), e.Name.c_str());
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
          if (auto st = writeSymlinkFile(dirfd->get(), e.Name + ".symlink", *link + "\n"); !st)
            return sys::fail(st.error().wrap("write " + target + ".symlink"));
          log(fmt::format("{}: symlinks are not supported here; wrote {}.symlink naming {}", child, target, *link));
        }
        rep_.Symlinks++;
      } else if (in->IsRegular()) {
        auto rd = in->Open();
        if (!rd) {
          skip(child, "cannot copy: " + rd.error().text());
          continue;
        }
        mode_t perm = in->Mode & 0777;
        if (perm == 0) perm = 0644;
        perm |= 0200;
        auto job = std::make_shared<FileJob>(FileJob{std::move(*rd), dirfd, e.Name, perm, in->MTime, false, 0});
        hand(job);
        push(Event{Event::File, child, {}, std::move(job), nullptr, 0});
      } else {
        skip(child, "not a file, directory or symlink");
      }
    }
    return {};
  }

 private:
  void skip(const std::string& rel, const std::string& reason) { push(Event{Event::Skip, rel, reason, nullptr, nullptr, 0}); }
  void log(const std::string& msg) { push(Event{Event::Log, {}, msg, nullptr, nullptr, 0}); }

  void push(Event e) {
    if (e.kind == Event::File) files_++;
    events_.push_back(std::move(e));
    report(false);
  }

  // Reports the events at the head that are done. While kPendingFiles
  // files are pending, or with `all`, it waits for the copies instead.
  void report(bool all) {
    while (!events_.empty()) {
      Event& e = events_.front();
      if (e.kind == Event::File) {
        std::unique_lock lock(mu_);
        if (!e.job->done) {
          if (!all && files_ < kPendingFiles) return;
          cvDone_.wait(lock, [&] { return e.job->done; });
        }
      }
      switch (e.kind) {
        case Event::File:
          files_--;
          if (!e.job->result) {
            addSkip(e.rel, "cannot copy: " + e.job->result.error().text());
          } else {
            rep_.Files++;
            rep_.Bytes += *e.job->result;
            if (progress_) progress_(rep_.Files, rep_.Bytes);
          }
          break;
        case Event::Skip:
          addSkip(e.rel, e.text);
          break;
        case Event::Log:
          if (log_) log_(e.text);
          break;
        case Event::DirTimes: {
          const struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
          ::futimens(e.dir->get(), times);
          break;
        }
      }
      events_.pop_front();
    }
  }

  void addSkip(const std::string& rel, const std::string& reason) {
    rep_.Skipped.push_back(rel + ": " + reason);
    if (log_) log_(fmt::format("{}: {}", rel, reason));
  }

  void hand(const std::shared_ptr<FileJob>& job) {
    if (copiers_.empty())
      for (int i = 0; i < kCopiers; i++) copiers_.emplace_back([this] { copier(); });
    {
      std::lock_guard lock(mu_);
      work_.push_back(job);
    }
    cvWork_.notify_one();
  }

  void copier() {
    std::vector<char> buf(1 << 20);
    for (;;) {
      std::shared_ptr<FileJob> job;
      {
        std::unique_lock lock(mu_);
        cvWork_.wait(lock, [&] { return stop_ || !work_.empty(); });
        if (work_.empty()) return;
        job = std::move(work_.front());
        work_.pop_front();
      }
      auto r = copyFile(job->reader, fs_.blockSize(), job->dir->get(), job->name, job->perm, job->mtime, buf);
      {
        std::lock_guard lock(mu_);
        job->result = std::move(r);
        job->done = true;
      }
      cvDone_.notify_all();
    }
  }

  // The folder name in dirfd, made when absent and reused when it is a real
  // folder; whatever else stands there (a symlink, a file) is replaced.
  static sys::Fd openDir(int dirfd, const std::string& name) {
    for (int attempt = 0; attempt < 2; attempt++) {
      if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) return sys::Fd();
      sys::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) return fd;
      if (errno != ELOOP && errno != ENOTDIR) return sys::Fd();
      if (::unlinkat(dirfd, name.c_str(), 0) != 0) return sys::Fd();
    }
    errno = ENOTDIR;
    return sys::Fd();
  }

  static sys::Status writeSymlinkFile(int dirfd, const std::string& name, const std::string& text) {
    sys::Fd fd(createFile(dirfd, name, 0644));
    if (!fd) return sys::fail(sys::errnoError("open", errno));
    if (auto st = pwriteFull(fd.get(), text.data(), text.size(), 0); !st) return st;
    if (::close(fd.release()) != 0) return sys::fail(sys::errnoError("close", errno));
    return {};
  }

  const ext4ro::FS& fs_;
  const std::string& dest_;
  ExtractReport& rep_;
  const ExtractProgress& progress_;
  const ExtractLog& log_;
  std::unordered_set<std::uint32_t> entered_;
  std::deque<Event> events_;
  std::size_t files_ = 0;  // File events not yet reported

  std::mutex mu_;
  std::condition_variable cvWork_, cvDone_;
  std::deque<std::shared_ptr<FileJob>> work_;  // guarded by mu_
  bool stop_ = false;                          // guarded by mu_
  std::vector<std::jthread> copiers_;
};

}  // namespace

nlohmann::ordered_json toJSON(const ExtractReport& r) {
  nlohmann::ordered_json j;
  j["dest"] = r.Dest;
  j["files"] = r.Files;
  j["dirs"] = r.Dirs;
  j["symlinks"] = r.Symlinks;
  j["bytes"] = r.Bytes;
  if (!r.Skipped.empty()) j["skipped"] = r.Skipped;
  return j;
}

ExtractResult Extract(const ext4ro::Source& source, std::int64_t size, const std::string& dest,
                      const ExtractProgress& progress, const ExtractLog& log) {
  ExtractResult out;
  out.report.Dest = dest;
  auto fs = ext4ro::FS::Open(source, size);
  if (!fs) {
    out.status = sys::fail(fs.error().wrap("the image does not hold a readable ext4 filesystem"));
    return out;
  }
  if (auto st = makeDirs(dest); !st) {
    out.status = st;
    return out;
  }
  auto root = fs->Inode(ext4ro::kRootInode);
  if (!root) {
    out.status = sys::fail(root.error().wrap("reading the root directory"));
    return out;
  }
  auto top = std::make_shared<sys::Fd>(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*top) {
    out.status = sys::fail(sys::errnoError("open " + dest, errno));
    return out;
  }
  // Targets are named from the destination as given, without a doubled "/".
  std::string base = dest;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  Walker w(*fs, base, out.report, progress, log);
  out.status = w.walk(*root, top, "/");
  w.finish();
  return out;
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
      if (n < from || static_cast<std::int64_t>(n) * bs >= d_.Size()) break;
      if (!asked_.insert(n).second) continue;
      recent_.push_back(n);
      if (recent_.size() > kAskedBlocks) {
        asked_.erase(recent_.front());
        recent_.pop_front();
      }
      queue_.push_back(n);
      added = true;
    }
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

ext4ro::ReadResult DeviceSource::ReadAt(std::span<char> buf, std::int64_t off) const {
  const std::int64_t bs = d_.BlockSize();
  if (bs > 0 && off > 0 && !buf.empty() && off < d_.Size()) {
    const std::int64_t first = off / bs;
    const std::int64_t last = std::min(off + static_cast<std::int64_t>(buf.size()), d_.Size()) - 1;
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
