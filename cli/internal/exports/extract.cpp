// Extract, the walk of an extraction: the volume's tree depth first, folders
// made and entered on the walking thread, files' data copied on a few
// threads of their own, and every outcome reported in the walk's order; and
// DestOnImage.
#include "cli/internal/exports/extract.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cli/internal/exports/extract_place.hpp"
#include "cli/internal/exports/extract_runs.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"

namespace vorn::exports {

using sys::Error;
using namespace extracting;

namespace {

// Files copied at once. The walk itself (listing, creating folders, links)
// stays on the calling thread; only the files' data moves to the copiers.
constexpr int kCopiers = 4;
// Files handed out and not yet reported, at most, and bytes of paths and
// texts their outcomes hold: bounds memory, however long the paths.
constexpr std::size_t kPendingFiles = 4096;
constexpr std::size_t kPendingTextBytes = 4 << 20;
// Small files go to the copiers in batches of up to this many (or bytes),
// so that a file costs no lock and no wake-up of its own.
constexpr std::size_t kBatchFiles = 64;
constexpr std::int64_t kBatchBytes = 1 << 20;
// Open descriptors of destination folders, at most: the folders the walk
// is in and those that copies still running or times still to set hold.
// Past it the walk waits for what holds them; so a tree of any width or
// depth takes a bounded number of descriptors.
constexpr int kDirFds = 64;
// Of the folders the walk is in, the deepest this many stay open; a
// shallower one is closed and opened again by name when the walk climbs
// back to it.
constexpr std::size_t kOpenLevels = 16;

// A destination folder, open; counted while it is.
class OpenDir {
 public:
  OpenDir(sys::Fd fd, std::atomic<int>& count) : fd_(std::move(fd)), borrowed_(fd_.get()), count_(count) { count_++; }
  // The caller's, open as long as the extraction runs.
  OpenDir(int borrowed, std::atomic<int>& count) : borrowed_(borrowed), count_(count) { count_++; }
  ~OpenDir() { count_--; }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  int get() const { return borrowed_; }

 private:
  sys::Fd fd_;
  int borrowed_ = -1;
  std::atomic<int>& count_;
};
using DirRef = std::shared_ptr<OpenDir>;
using ClaimsRef = std::shared_ptr<Claims>;

// One regular file to copy.
struct FileItem {
  ext4ro::Reader reader;
  DirRef dir;  // its folder, open while the copy waits and runs and until it is placed
  std::string name;
  mode_t mode = 0644;  // what it gets once whole
  std::int64_t mtime = 0;
  sys::Result<std::int64_t> result = 0;
  ClaimsRef claims{};  // what this run placed in its folder
  TempFile temp{};     // the copy, whole, waiting to be placed (gone before the folder closes)
};

// Files handed to the copiers together: one large file, or a run of small ones.
struct FileJob {
  std::vector<FileItem> items;
  std::int64_t bytes = 0;
  // Set (under the pool's lock, for the waiter) once every item has its result.
  std::atomic<bool> done{false};
};

// What the walk did, in the order it did it. Outcomes are reported (counted,
// skipped, logged, passed to progress) in that order, on the walking thread,
// once everything before them is done; so the report and the callbacks come
// out as one thread doing it all would give them. Files and symlinks are
// placed under their names then too: of two entries that the destination
// takes for one name, the one the walk met first is kept. (A folder is made
// when the walk meets it, so it stays where a file or symlink met before it
// in the same folder was not yet placed.)
struct Event {
  enum Kind : std::uint8_t { File, Skip, Log, DirTimes, Symlink } kind;
  std::string rel;   // File, Skip, Symlink, DirTimes: the relative path
  std::string text;  // Skip: the reason; Log: the message; Symlink: the target
  std::shared_ptr<FileJob> job;
  std::size_t item = 0;  // File: its place in the job
  DirRef dir;            // DirTimes: the folder, its mode and times set after all of its files; Symlink: its folder
  std::int64_t mtime = 0;  // DirTimes: the volume's
  mode_t mode = 0;         // DirTimes: the volume's (as the mask lets it)
  bool failed = false;  // Skip: an entry that could not be extracted (not merely one of no kind to extract)
  bool ofFile = false;  // Skip: ... and it is a file or a symlink (not a folder, a folder's records or of no known kind)
  // DirTimes: whether this run made the folder; if not, the folder as it
  // was found, whose mode stays and whose times are put back.
  bool made = true;
  struct stat before {};
  // Symlink: the link (or, asFile, the file name + ".symlink" holding its
  // text) made under a temporary name, to be placed as name in the folder
  // whose claims these are.
  ClaimsRef claims{};
  std::string name{}, entry{};
  bool asFile = false;
  TempFile temp{};
};

// A folder the walk is in: frames_[0] is the destination, each next one a
// folder in the one before.
struct Frame {
  std::string name;  // in its parent ("" for the destination)
  dev_t dev = 0;     // what it is, to know it again when opened anew
  ino_t ino = 0;
  DirRef dir;             // null while closed
  std::size_t relLen = 0;  // the length of the walk's path while in this folder
  std::int64_t mtime = 0;  // the directory's, set on the folder once its files are written
  std::vector<ext4ro::Entry> entries;  // its listing, and the next entry to handle
  std::size_t next = 0;
  std::unordered_set<std::string> seen;  // names handled so far
  mode_t mode = 0700;  // the directory's, set with its times; the folder is private until then
  ClaimsRef claims{};  // what this run placed in the folder
  bool made = true;    // whether this run made the folder
  struct stat before {};  // the folder as it was found
};

bool outOfDescriptors(const sys::Error& e) {
  auto* n = e.as<sys::Errno>();
  return n && (n->code == EMFILE || n->code == ENFILE);
}

class Walker {
 public:
  Walker(const ext4ro::FS& fs, const std::string& dest, ExtractReport& rep, const ExtractProgress& progress,
         const ExtractLog& log, mode_t umask, Runs& runs, std::stop_token interrupt, const ExtractEnterCheck& check)
      : fs_(fs),
        dest_(dest),
        rep_(rep),
        progress_(progress),
        log_(log),
        umask_(umask),
        runs_(runs),
        interrupt_(std::move(interrupt)),
        check_(check) {
    entered_.insert(ext4ro::kRootInode);
  }
  ~Walker() { finish(); }

  // Reports everything handed out, waiting for the copies still running.
  // The first error that ends the extraction once the walk is over (a copy
  // that ran out of descriptors), if any.
  sys::Status finish() {
    report(true);
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cvWork_.notify_all();
    copiers_.clear();  // joins
    if (fatal_) return sys::fail(*fatal_);
    return {};
  }

  // Walks the tree from the root directory into the destination, open as
  // top. Depth first, without recursion: the folders the walk is in are
  // frames_, and rel_ is the one relative path of the entry at hand, grown
  // and cut as the walk goes down and up; so memory and time grow with the
  // depth, not with its square.
  sys::Status run(const ext4ro::Inode& root, int top) {
    struct stat st {};
    if (::fstat(top, &st) != 0) return sys::fail(sys::errnoError("stat " + dest_, errno));
    frames_.push_back(Frame{"", st.st_dev, st.st_ino, std::make_shared<OpenDir>(top, open_), 0, 0, {}, 0, {}});
    frames_.back().claims = std::make_shared<Claims>();
    frames_.back().made = false;
    list(root);
    while (true) {
      if (fatal_) return sys::fail(*fatal_);
      if (interrupt_.stop_requested()) return sys::fail("interrupted");
      const std::size_t level = frames_.size() - 1;
      Frame& f = frames_.back();
      if (f.next == f.entries.size()) {
        if (level == 0) return {};
        // Its times are set once every file in it is written (writing one
        // would change them again); a folder this run did not make gets its
        // own back.
        auto sub = dirAt(level);
        if (!sub) return sys::fail(sub.error());
        // (Its path only for a note, so a deep tree's climb holds no copies of it.)
        Event done{Event::DirTimes, f.made ? std::string() : rel_, {}, nullptr, 0, std::move(*sub), f.mtime};
        done.mode = f.mode;
        done.made = f.made;
        done.before = f.before;
        push(std::move(done));
        frames_.pop_back();
        rel_.resize(frames_.back().relLen);
        continue;
      }
      ext4ro::Entry e = std::move(f.entries[f.next++]);
      rel_ += '/';
      rel_ += e.Name;
      if (auto st = entry(level, e); !st) return st;
      if (frames_.size() - 1 == level) rel_.resize(frames_.back().relLen);
    }
  }

 private:
  // Lists the directory in, whose folder is the deepest frame, into it.
  void list(const ext4ro::Inode& in) {
    Frame& f = frames_.back();
    f.relLen = rel_.size();
    f.mtime = in.MTime;
    // The volume's mode, as far as the file-creation mask lets it, with the
    // owner's own access (as a file always keeps the owner's write bit).
    f.mode = ((in.Mode & 0777) | 0700) & ~umask_;
    auto entries = in.ReadDir();
    if (!entries) {
      skip(rel_.empty() ? "/" : rel_, "cannot list: " + entries.error().text());
      return;
    }
    f.entries = std::move(*entries);
  }

  // One entry of the folder at `level`, at the relative path rel_. A
  // directory is entered (a frame pushed); anything else is done with here.
  sys::Status entry(std::size_t level, const ext4ro::Entry& e) {
    // What of the directory could not be read: a record (at its own path) or
    // a block of records (at the directory's).
    if (!e.Damage.empty()) {
      const std::string dir = rel_.substr(0, frames_[level].relLen);
      skip(e.Name.empty() ? (dir.empty() ? "/" : dir) : rel_, e.Damage);
      return {};
    }
    // A name with a "/" would lead the path through what was written
    // before; a second entry of one name would write over the first.
    if (e.Name.find('/') != std::string::npos) {
      skip(rel_, "the name holds a \"/\", which no file name here can");
      return {};
    }
    if (!frames_[level].seen.insert(e.Name).second) {
      skip(rel_, "a second entry of this name in the same directory");
      return {};
    }
    auto in = fs_.Inode(e.Inode);
    if (!in) {
      skip(rel_, in.error().text());
      return {};
    }
    if (auto st = in->checkType(); !st) {
      skip(rel_, st.error().text());
      return {};
    }
    if (auto st = in->checkLinked(); !st) {
      skip(rel_, st.error().text());
      return {};
    }
    if (in->IsDir()) {
      if (!entered_.insert(in->Num).second) {
        skip(rel_, "directory loop");
        return {};
      }
      auto entered = enter(level, e.Name);
      if (!entered) return sys::fail(entered.error());
      if (!*entered) return {};
      rep_.Dirs++;
      list(*in);
    } else if (in->IsSymlink()) {
      auto link = in->ReadLink();
      if (!link) {
        skipFile(rel_, "cannot read symlink: " + link.error().text());
        return {};
      }
      auto here = dirAt(level);
      if (!here) return sys::fail(here.error());
      return makeSymlink(level, std::move(*here), e.Name, *link);
    } else if (in->IsRegular()) {
      auto rd = in->Open();
      if (!rd) {
        skipFile(rel_, "cannot copy: " + rd.error().text());
        return {};
      }
      auto here = dirAt(level);
      if (!here) return sys::fail(here.error());
      if (auto st = mayReplace((*here)->get(), e.Name, *frames_[level].claims); !st) {
        skipFile(rel_, fileFailure(rel_, st.error()));
        return {};
      }
      mode_t perm = in->Mode & 0777;
      if (perm == 0) perm = 0644;
      perm |= 0200;
      FileItem item{std::move(*rd), std::move(*here), e.Name, static_cast<mode_t>(perm & ~umask_), in->MTime, 0};
      item.claims = frames_[level].claims;
      add(std::move(item), rel_);
    } else {
      skip(rel_, "not a file, directory or symlink", false);
    }
    return {};
  }

  // The symlink name -> target in the folder at `level` (here), made under a
  // temporary name now and placed as name in the walk's order: a file or
  // symlink that was there before is replaced; what this run placed under
  // that name, a folder (or a fifo, device or socket) are this entry's
  // failure and stay. Where the folder cannot hold symlinks at all, a file
  // name + ".symlink" holding the target, placed the same way; any other
  // failure to make the link is the entry's.
  sys::Status makeSymlink(std::size_t level, DirRef here, const std::string& name, const std::string& target) {
    const int dirfd = here->get();
    const ClaimsRef& claims = frames_[level].claims;
    if (auto st = mayReplace(dirfd, name, *claims); !st) {
      skipFile(rel_, reason(rel_, st.error()));
      return {};
    }
    Event ev{Event::Symlink, rel_, target, nullptr, 0, std::move(here), 0};
    ev.claims = claims;
    ev.entry = name;
    auto link = TempFile::symlink(dirfd, runs_, target);
    if (link) {
      ev.name = name;
      ev.temp = std::move(*link);
    } else {
      const auto* cause = link.error().as<sys::Errno>();
      if (!cause || (cause->code != EPERM && cause->code != EOPNOTSUPP)) {
        skipFile(rel_, link.error().text());
        return {};
      }
      ev.name = name + ".symlink";
      auto file = symlinkFile(dirfd, ev.name, target + "\n", 0644 & ~umask_, runs_, *claims);
      if (!file) {
        if (file.error().as<NameTaken>()) {
          skipFile(rel_, reason(rel_, file.error()));
          return {};
        }
        return sys::fail(file.error().wrap("write " + dest_ + rel_ + ".symlink"));
      }
      ev.temp = std::move(*file);
      ev.asFile = true;
    }
    push(std::move(ev));
    return {};
  }

  // Makes the folder name in the folder at `level` (when absent) and enters
  // it: a new deepest frame, for the folder at rel_. False when something
  // that is not a folder stands in its place: listed as not extracted and
  // left as it is, the directory's contents with it.
  sys::Result<bool> enter(std::size_t level, const std::string& name) {
    // Past the descriptor bound: wait for the copies and times that hold folders.
    if (open_.load() >= kDirFds) report(false);
    auto parent = dirAt(level);
    if (!parent) return sys::fail(parent.error());
    const ClaimsRef claims = frames_[level].claims;
    auto opened = openDir((*parent)->get(), name, dest_ + rel_, runs_, *claims, check_);
    if (!opened) return sys::fail(opened.error());
    if (!opened->takenBy.empty()) {
      skip(rel_, takenReason(rel_, opened->takenBy));
      return false;
    }
    if (!opened->fd.valid()) {
      skip(rel_, "a file is in the way, left as it is; nothing in this directory was extracted");
      return false;
    }
    const struct stat& st = opened->before;
    claims->claim(st.st_dev, st.st_ino, name, name);
    if (opened->made) runs_.made(opened->fd.get(), st);
    frames_.push_back(Frame{name, st.st_dev, st.st_ino, std::make_shared<OpenDir>(std::move(opened->fd), open_), rel_.size(), 0, {}, 0, {}});
    Frame& f = frames_.back();
    f.claims = std::make_shared<Claims>();
    f.made = opened->made;
    f.before = opened->before;
    closeShallow();
    return true;
  }

  // The folder of frame `level` (the deepest), opened again by name from the
  // nearest open one above it when it was closed; it must be the very folder
  // it was.
  sys::Result<DirRef> dirAt(std::size_t level) {
    if (frames_[level].dir) return frames_[level].dir;
    std::size_t from = level;
    while (!frames_[from].dir) from--;  // the destination is never closed
    // Down from there one folder at a time, holding the one above; the
    // deepest few stay open for the climb back. The path is spelled out
    // only for an error.
    DirRef above = frames_[from].dir;
    for (std::size_t k = from + 1; k <= level; k++) {
      auto path = [&] { return dest_ + rel_.substr(0, frames_[k].relLen); };
      sys::Fd fd(::openat(above->get(), frames_[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return sys::fail(sys::errnoError("open " + path(), errno));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + path(), errno));
      if (st.st_dev != frames_[k].dev || st.st_ino != frames_[k].ino)
        return sys::fail(fmt::format("{}: the folder was replaced while files were extracted into it", path()));
      above = std::make_shared<OpenDir>(std::move(fd), open_);
      if (k + kOpenLevels > level) frames_[k].dir = above;
    }
    return frames_[level].dir;
  }

  // Keeps the deepest kOpenLevels frames open at most (the destination
  // aside): called once a frame is pushed, it closes the one that fell out
  // of that window. The walk only ever opens a folder again from the deepest
  // frame (dirAt), within the window, so no other can be open.
  void closeShallow() {
    const std::size_t deepest = frames_.size() - 1;
    if (deepest > kOpenLevels) frames_[deepest - kOpenLevels].dir.reset();
  }

  void skip(const std::string& rel, const std::string& reason, bool failed = true, bool ofFile = false) {
    Event e{Event::Skip, rel, reason, nullptr, 0, nullptr, 0};
    e.failed = failed;
    e.ofFile = ofFile;
    push(std::move(e));
  }
  // A file or symlink that could not be extracted.
  void skipFile(const std::string& rel, const std::string& reason) { skip(rel, reason, true, true); }
  void log(const std::string& msg) { push(Event{Event::Log, {}, msg, nullptr, 0, nullptr, 0}); }

  // A file to copy: a small one joins the batch being filled, a large one
  // goes out alone.
  void add(FileItem item, const std::string& rel) {
    const std::int64_t size = item.reader.Size();
    if (size > kSmallFile) {
      auto job = std::make_shared<FileJob>();
      job->bytes = size;
      job->items.push_back(std::move(item));
      hand(job);
      push(Event{Event::File, rel, {}, std::move(job), 0, nullptr, 0});
      return;
    }
    if (!batch_) batch_ = std::make_shared<FileJob>();
    batch_->items.push_back(std::move(item));
    batch_->bytes += size;
    auto job = batch_;
    const std::size_t at = job->items.size() - 1;
    if (job->items.size() >= kBatchFiles || job->bytes >= kBatchBytes) flush();
    push(Event{Event::File, rel, {}, std::move(job), at, nullptr, 0});
  }

  // Hands the batch being filled to the copiers.
  void flush() {
    if (!batch_) return;
    hand(batch_);
    batch_.reset();
  }

  void push(Event e) {
    if (e.kind == Event::File) files_++;
    textBytes_ += e.rel.size() + e.text.size();
    events_.push_back(std::move(e));
    report(false);
  }

  // Reports the events at the head that are done. While kPendingFiles
  // files are pending, or kDirFds folders are open, or the pending events
  // hold kPendingTextBytes of text, or with `all`, it waits for the copies
  // instead.
  void report(bool all) {
    while (!events_.empty()) {
      Event& e = events_.front();
      if (e.kind == Event::File) {
        if (!e.job->done.load(std::memory_order_acquire)) {
          if (!all && files_ < kPendingFiles && open_.load() < kDirFds && textBytes_ < kPendingTextBytes) return;
          if (e.job == batch_) flush();
          std::unique_lock lock(mu_);
          cvDone_.wait(lock, [&] { return e.job->done.load(std::memory_order_acquire); });
        }
      }
      switch (e.kind) {
        case Event::File: {
          files_--;
          FileItem& it = e.job->items[e.item];
          // Once interrupted, nothing more is placed: the copies go.
          if (it.result && interrupt_.stop_requested()) it.result = sys::fail("interrupted");
          if (it.result)
            if (auto st = it.temp.place(it.name, *it.claims, it.name); !st) it.result = std::unexpected(st.error());
          it.temp = TempFile();  // placed, or gone
          if (!it.result) {
            if (outOfDescriptors(it.result.error()) && !fatal_)
              fatal_ = sys::Error(it.result.error()).wrap("copying " + dest_ + e.rel);
            addSkip(e.rel, fileFailure(e.rel, it.result.error()), true, true);
          } else {
            rep_.Files++;
            rep_.Bytes += *it.result;
            if (progress_) progress_(rep_.Files, rep_.Bytes);
          }
          it.dir.reset();  // the folder may close now
          break;
        }
        case Event::Skip:
          addSkip(e.rel, e.text, e.failed, e.ofFile);
          break;
        case Event::Log:
          if (log_) log_(e.text);
          break;
        case Event::DirTimes: {
          if (e.made) {
            ::fchmod(e.dir->get(), e.mode);
            const struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
            ::futimens(e.dir->get(), times);
            runs_.finished(e.dir->get(), e.before);
          } else {
            keep(e);
          }
          break;
        }
        case Event::Symlink:
          placeSymlink(e);
          break;
      }
      textBytes_ -= e.rel.size() + e.text.size();
      events_.pop_front();
    }
  }

  // A symlink made under a temporary name, placed under its own (or the
  // file of its text under its name + ".symlink").
  void placeSymlink(Event& e) {
    if (interrupt_.stop_requested()) return;  // the temporary goes with the event
    if (auto st = e.temp.place(e.name, *e.claims, e.entry); !st) {
      if (e.asFile && !st.error().as<NameTaken>()) {
        // As failing to write it: the end of the extraction.
        if (!fatal_) fatal_ = sys::Error(st.error()).wrap("write " + dest_ + e.rel + ".symlink");
        return;
      }
      addSkip(e.rel, reason(e.rel, st.error()), true, true);
      return;
    }
    rep_.Symlinks++;
    if (e.asFile && log_)
      log_(fmt::format("{}: symlinks are not supported here; wrote {}.symlink naming {}", e.rel, dest_ + e.rel, e.text));
  }

  // A folder that was there before the run keeps its mode (and owner) and
  // gets its times back; where they differ from the volume's, a note says so.
  void keep(const Event& e) {
#ifdef __APPLE__
    const struct timespec times[2] = {e.before.st_atimespec, e.before.st_mtimespec};
#else
    const struct timespec times[2] = {e.before.st_atim, e.before.st_mtim};
#endif
    ::futimens(e.dir->get(), times);
    const mode_t mode = e.before.st_mode & 07777;
    if (mode == e.mode && e.before.st_mtime == e.mtime) return;
    rep_.Kept.push_back(fmt::format("{}: kept its mode {:04o} and time {} (the volume's: {:04o}, {})", e.rel, mode,
                                    moment(e.before.st_mtime), e.mode, moment(e.mtime)));
  }

  static std::string moment(std::int64_t t) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(t)));
  }

  // Why the entry at rel was not placed: what this run placed under its
  // name, or what else kept it out.
  static std::string reason(const std::string& rel, const sys::Error& e) {
    const auto* taken = e.as<NameTaken>();
    return taken ? takenReason(rel, taken->entry) : e.text();
  }
  // The same for a file: what kept it from being copied.
  static std::string fileFailure(const std::string& rel, const sys::Error& e) {
    return e.as<NameTaken>() ? reason(rel, e) : "cannot copy: " + e.text();
  }

  void addSkip(const std::string& rel, const std::string& reason, bool failed, bool ofFile) {
    std::string item = rel + ": " + reason;
    if (failed && rep_.Failed++ == 0) rep_.FirstFailed = item;
    if (failed && ofFile) rep_.FailedFiles++;
    if (log_) log_(item);
    rep_.Skipped.push_back(std::move(item));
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
      for (auto& it : job->items)
        it.result = copyFile(it.reader, fs_.blockSize(), it.dir->get(), it.mode, it.mtime, buf, runs_, interrupt_,
                             it.temp);
      {
        std::lock_guard lock(mu_);
        job->done.store(true, std::memory_order_release);
      }
      cvDone_.notify_all();
    }
  }

  const ext4ro::FS& fs_;
  const std::string& dest_;
  ExtractReport& rep_;
  const ExtractProgress& progress_;
  const ExtractLog& log_;
  const mode_t umask_;                // the process's file-creation mask
  Runs& runs_;                        // names the temporaries; knows which are stale
  const std::stop_token interrupt_;  // ends the extraction, the copies under way with it
  const ExtractEnterCheck& check_;    // every folder entered is put to it first
  std::unordered_set<std::uint32_t> entered_;
  std::vector<Frame> frames_;
  std::string rel_;  // the relative path of the entry at hand ("" at the root)
  std::deque<Event> events_;
  std::size_t files_ = 0;      // File events not yet reported
  std::size_t textBytes_ = 0;  // bytes of paths and texts the events not yet reported hold
  std::shared_ptr<FileJob> batch_;  // small files not yet handed out
  std::optional<Error> fatal_;      // a copy ran out of descriptors
  std::atomic<int> open_{0};        // destination folders open

  std::mutex mu_;
  std::condition_variable cvWork_, cvDone_;
  std::deque<std::shared_ptr<FileJob>> work_;  // guarded by mu_
  bool stop_ = false;                          // guarded by mu_
  std::vector<std::jthread> copiers_;
};

}  // namespace

sys::Result<ext4ro::FS> OpenFilesystem(const ext4ro::Source& source, std::int64_t size) {
  auto fs = ext4ro::FS::Open(source, size);
  if (!fs) return sys::fail(fs.error().wrap("the image does not hold a readable ext4 filesystem"));
  return fs;
}

ExtractResult Extract(const ext4ro::Source& source, std::int64_t size, const std::string& dest,
                      const ExtractProgress& progress, const ExtractLog& log, std::stop_token interrupt) {
  ExtractResult out;
  out.report.Dest = dest;
  // Nothing is made for an image that holds no filesystem.
  auto fs = OpenFilesystem(source, size);
  if (!fs) {
    out.status = sys::fail(fs.error());
    return out;
  }
  auto top = sys::openDirs(dest, 0755);
  if (!top) {
    out.status = sys::fail(top.error());
    return out;
  }
  return Extract(*fs, top->get(), dest, progress, log, std::move(interrupt));
}

namespace {

// Takes the lock of the folder open as fd (flock on the folder itself, so
// nothing is left in it), waiting up to `bound` for a run that holds it.
// A file system without locks: as before, without one.
sys::Status waitForFolder(int fd, const std::string& dest, std::chrono::milliseconds bound, const std::stop_token& stop,
                          const ExtractLog& log) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (bool told = false;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return {};
    if (stop.stop_requested()) return sys::fail("interrupted");
    if (std::chrono::steady_clock::now() >= until)
      return sys::fail(fmt::format("another run is extracting into {} and did not end within {}s; run again once it "
                                   "has, or extract into another folder",
                                   dest, std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    if (!told && log)
      log(fmt::format("another run is extracting into {}; waiting for it to end (at most {}s)", dest,
                      std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

ExtractResult Extract(const ext4ro::Source& source, std::int64_t size, int destFd, const std::string& dest,
                      const ExtractProgress& progress, const ExtractLog& log, std::stop_token interrupt,
                      std::chrono::milliseconds waitForOther, const ExtractEnterCheck& enterCheck) {
  auto fs = OpenFilesystem(source, size);
  if (!fs) {
    ExtractResult out;
    out.report.Dest = dest;
    out.status = sys::fail(fs.error());
    return out;
  }
  return Extract(*fs, destFd, dest, progress, log, std::move(interrupt), waitForOther, enterCheck);
}

ExtractResult Extract(const ext4ro::FS& fs, int destFd, const std::string& dest, const ExtractProgress& progress,
                      const ExtractLog& log, std::stop_token interrupt, std::chrono::milliseconds waitForOther,
                      const ExtractEnterCheck& enterCheck) {
  ExtractResult out;
  out.report.Dest = dest;
  out.report.Journal = fs.journal();
  if (out.report.Journal.needed && !out.report.Journal.replayed && log)
    log(JournalNotReplayed(out.report.Journal.problem));
  out.report.Orphans = fs.orphans();
  if (log) {
    for (const auto& d : out.report.Orphans.damage) log(d);
    if (!out.report.Orphans.notFinished.empty()) log(out.report.Orphans.notFinished);
  }
  auto root = fs.Inode(ext4ro::kRootInode);
  if (!root) {
    out.status = sys::fail(root.error().wrap("reading the root directory"));
    return out;
  }
  const int top = destFd;
  // One run at a time into one folder: a second would take the folders the
  // first is making for the user's, and put back their times as it found
  // them (the first run's, not the volume's).
  if (auto st = waitForFolder(top, dest, waitForOther, interrupt, log); !st) {
    out.status = st;
    return out;
  }
  // Targets are named from the destination as given, without a doubled "/".
  std::string base = dest;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  Runs runs(top, log);
  // Left by a run into the same folder that was killed.
  runs.removeStale(top, base, true);
  {
    Walker w(fs, base, out.report, progress, log, fileCreationMask(), runs, interrupt, enterCheck);
    out.status = w.run(*root, top);
    auto end = w.finish();
    if (out.status && !end) out.status = end;
  }  // every temporary of this run is gone
  runs.release(out.status && !interrupt.stop_requested());
  out.report.LeftAlone = runs.leftAlone();
  // Also when it came once the walk was over, with files still being copied.
  if (interrupt.stop_requested()) out.status = sys::fail("interrupted");
  return out;
}

namespace {

// Whether the folder `at` lies on what the image (img) holds.
bool onImage(const struct stat& img, const struct stat& at, const std::string& sysRoot) {
  if (S_ISBLK(img.st_mode)) return img.st_rdev == at.st_dev;
  if (!S_ISREG(img.st_mode)) return false;
  std::ifstream f(fmt::format("{}/dev/block/{}:{}/loop/backing_file", sysRoot, major(at.st_dev), minor(at.st_dev)));
  std::string backing;
  if (!std::getline(f, backing) || backing.empty()) return false;
  struct stat b {};
  return ::stat(backing.c_str(), &b) == 0 && b.st_dev == img.st_dev && b.st_ino == img.st_ino;
}

}  // namespace

bool DestOnImage(int imageFd, const std::string& dest, const std::string& sysRoot) {
  struct stat img {}, at {};
  if (::fstat(imageFd, &img) != 0) return false;
  std::string p = dest.empty() ? "." : dest;
  while (::stat(p.c_str(), &at) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) p = ".";
    else if (slash == 0) p = "/";
    else p.resize(slash);
  }
  return onImage(img, at, sysRoot);
}

bool DestOnImage(int imageFd, int destFd, const std::string& sysRoot) {
  struct stat img {}, at {};
  if (::fstat(imageFd, &img) != 0 || ::fstat(destFd, &at) != 0) return false;
  return onImage(img, at, sysRoot);
}

}  // namespace vorn::exports
