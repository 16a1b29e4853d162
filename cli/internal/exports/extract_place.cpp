/*
 * Builds each file or symlink under a temporary name in its destination folder, then renames it
 * into place, so a failed copy leaves what already had the name untouched. Data goes through
 * TempFile::create, pwriteFull, seal and place in that order; place needs the device and inode
 * that seal or TempFile::symlink recorded. Claims ties these steps together: place adds to it,
 * while mayReplace and openDir ask it whether this run already owns what stands under a name.
 * Folder descriptors are borrowed, so they must stay open as long as a TempFile made in them.
 */
#include "cli/internal/exports/extract_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/exports/extract.hpp"
#include "cli/internal/sys/size.hpp"

namespace vorn::exports::extracting {

using sys::Error;

// Looks up by inode, then stats the recorded name again and drops the record if it no longer leads
// there. Where case is folded, with "Readme" placed as inode 70, a stat of "README" also gives 70,
// so the answer is "Readme".
std::string Claims::holder(int dirfd, const struct stat& st) {
  auto it = entries_.find({st.st_dev, st.st_ino});
  if (it == entries_.end()) return {};
  struct stat now {};
  if (::fstatat(dirfd, it->second.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    entries_.erase(it);
    return {};
  }
  return it->second.entry;
}

void Claims::claim(dev_t dev, ino_t ino, const std::string& name, const std::string& entry) {
  entries_[{dev, ino}] = Placed{name, entry};
}

sys::Error nameTaken(const std::string& entry) {
  NameTaken cause;
  cause.entry = entry;
  // The added slash gives takenReason an empty folder part, so entry "Readme" reads as "/Readme"
  // in the message.
  return sys::Error::typed(takenReason("/" + entry, entry), std::move(cause));
}

std::string takenReason(const std::string& rel, const std::string& entry) {
  // rel must contain a slash. From "/docs/README" this keeps "/docs", and with entry "Readme" the
  // message names "/docs/Readme".
  const std::string_view dir = std::string_view(rel).substr(0, rel.rfind('/'));
  return fmt::format("the destination already holds {}/{} under this name (names differing only in case?)", dir, entry);
}

sys::Status mayReplace(int dirfd, const std::string& name, Claims& claims) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? sys::Status{} : sys::fail(sys::errnoError("stat " + name, errno));
  // Asked before the type checks, so a folder this run claimed is reported as a taken name and not
  // as a folder in the way.
  if (auto other = claims.holder(dirfd, st); !other.empty()) return sys::fail(nameTaken(other));
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return sys::fail(kFolderInTheWay);
  return sys::fail(fmt::format("open {}: not a regular file, left as it is", name));
}

namespace {

// Renames from to to in dirfd unless to names something already (EEXIST).
int renameNoReplace(int dirfd, const char* from, const char* to) {
#ifdef __APPLE__
  return ::renameatx_np(dirfd, from, dirfd, to, RENAME_EXCL);
#else
  const int rc = ::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE);
  // Just these three errors lead to the fallback; EEXIST and the rest go straight back to place.
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) return rc;
  // A file system without it: looked at first. Only this run's walking
  // thread places anything, so nothing of ours comes in between.
  struct stat st {};
  if (::fstatat(dirfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Gives the fallback the same answer as the kernel's own check, since place tells a taken name
    // by EEXIST.
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(dirfd, from, dirfd, to);
#endif
}

}  // namespace

sys::Result<TempFile> TempFile::create(int dirfd, const Runs& runs) {
  for (int tries = 0; tries < 16; tries++) {
    TempFile t;
    t.dirfd_ = dirfd;
    t.name_ = runs.tempName();
    // O_EXCL makes the open fail on an existing name, even a dangling symlink, so the descriptor
    // is always for a new file.
    t.fd_ = sys::Fd(::openat(dirfd, t.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!t.fd_) {
      const int e = errno;
      // The name belongs to someone else or was never made; left set, the destructor would unlink
      // it.
      t.name_.clear();
      if (e == EEXIST) continue;
      return sys::fail(sys::errnoError("create a temporary file", e));
    }
    return t;
  }
  return sys::fail("create a temporary file: every name tried was taken");
}

sys::Result<TempFile> TempFile::symlink(int dirfd, const Runs& runs, const std::string& target) {
  // Starting at EEXIST lets the loop begin. Another error ends it at once, and after 16 collisions
  // EEXIST itself is reported.
  int err = EEXIST;
  for (int tries = 0; tries < 16 && err == EEXIST; tries++) {
    TempFile t;
    t.dirfd_ = dirfd;
    t.name_ = runs.tempName();
    int rc;
    do rc = ::symlinkat(target.c_str(), dirfd, t.name_.c_str());
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      err = errno;
      t.name_.clear();
      continue;
    }
    struct stat st {};
    if (::fstatat(dirfd, t.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return sys::fail(sys::errnoError("make the symlink", errno));
    // A symlink is never sealed, so its identity for place is taken here.
    t.dev_ = st.st_dev, t.ino_ = st.st_ino;
    return t;
  }
  return sys::fail(sys::errnoError("make the symlink", err));
}

// Emptying the source's name leaves one owner; otherwise the moved-from object would unlink the
// file when destroyed.
TempFile::TempFile(TempFile&& o) noexcept
    : dirfd_(o.dirfd_), name_(std::exchange(o.name_, {})), fd_(std::move(o.fd_)), dev_(o.dev_), ino_(o.ino_) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // Removes the temporary held until now, which would otherwise stay behind with nothing left to
    // delete it.
    discard();
    dirfd_ = o.dirfd_;
    name_ = std::exchange(o.name_, {});
    fd_ = std::move(o.fd_);
    dev_ = o.dev_, ino_ = o.ino_;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  fd_ = sys::Fd();
  if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
  name_.clear();
}

// Call it after the last write, as a later write would change the modification time again, and the
// descriptor is gone afterwards.
sys::Status TempFile::seal(mode_t mode, std::int64_t mtime) {
  ::fchmod(fd_.get(), mode);  // where modes cannot be set it stays private
  if (mtime >= 0) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd_.get(), times);
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return sys::fail(sys::errnoError("stat", errno));
  dev_ = st.st_dev, ino_ = st.st_ino;
  // Closed by hand to see the result: some file systems report a failed write only at close.
  if (::close(fd_.release()) != 0) return sys::fail(sys::errnoError("close", errno));
  return {};
}

// Tries a rename that cannot replace, and only on EEXIST asks mayReplace and renames over. On
// failure name_ stays set, so the destructor still removes the temporary.
sys::Status TempFile::place(const std::string& name, Claims& claims, const std::string& entry) {
  if (renameNoReplace(dirfd_, name_.c_str(), name.c_str()) != 0) {
    if (errno != EEXIST) return sys::fail(sys::errnoError("rename to " + name, errno));
    // Something has the name: what this run placed keeps it; a folder (or
    // fifo...) is left as it is; a file or symlink from before is replaced.
    if (auto ok = mayReplace(dirfd_, name, claims); !ok) return ok;
    if (::renameat(dirfd_, name_.c_str(), dirfd_, name.c_str()) != 0) {
      // What stood there can have changed since mayReplace looked; a folder that appeared
      // meanwhile gets the same reason.
      if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) return sys::fail(kFolderInTheWay);
      return sys::fail(sys::errnoError("rename to " + name, errno));
    }
  }
  name_.clear();
  claims.claim(dev_, ino_, name, entry);
  return {};
}

// Carries on after partial writes: with n 100 at off 4096, a write of 60 leaves 40 to go at 4156.
// Zero bytes succeed without a call.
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

sys::Result<std::int64_t> copyFile(const ext4ro::Reader& rd, std::int64_t fsBlock, int dirfd, mode_t mode, std::int64_t mtime, std::vector<char>& buf, const Runs& runs,
                                   const std::stop_token& stop, TempFile& out) {
  if (stop.stop_requested()) return sys::fail("interrupted");
  auto created = TempFile::create(dirfd, runs);
  if (!created) return std::unexpected(created.error());
  TempFile& tmp = *created;
  const int fd = tmp.fd();
  const std::int64_t size = rd.Size();
  std::optional<Error> err;
  bool shortRead = false;
  if (size <= kSmallFile) {
    auto want = sys::checkedSize(size, kSmallFile, "file size");
    if (!want) {
      err = want.error();
    } else {
      // The buffer is shared between calls and only grows here.
      if (buf.size() < *want) buf.resize(*want);
      ext4ro::ReadResult r = rd.ReadAt({buf.data(), *want}, 0);
      if (r.n > 0)
        if (auto st = pwriteFull(fd, buf.data(), r.n, 0); !st) err = st.error();
      if (!err && r.error) err = *r.error;
      if (!err && r.n < *want) shortRead = true;
    }
  } else {
    for (const auto& x : rd.extents()) {
      // A break below leaves just the inner loop, so err and shortRead are tested here to pass
      // over the remaining extents.
      if (!x.init || err || shortRead) continue;
      std::int64_t off = static_cast<std::int64_t>(x.fileBlock) * fsBlock;
      // The last block is cut at the file's size. With 4096-byte blocks, fileBlock 16, count 4 and
      // size 70000, off is 65536 and end is 70000, not 81920.
      const std::int64_t end = std::min(size, (static_cast<std::int64_t>(x.fileBlock) + x.count) * fsBlock);
      while (off < end) {
        if (stop.stop_requested()) {
          err = Error("interrupted");
          break;
        }
        // The buffer's present size sets the step, so a large file needs one that is not empty.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - off, static_cast<std::int64_t>(buf.size())));
        ext4ro::ReadResult r = rd.ReadAt({buf.data(), want}, off);
        if (r.n > 0)
          if (auto st = pwriteFull(fd, buf.data(), r.n, off); !st) {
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
    // Extends the file over a trailing hole, which no write above reached.
    if (!err && !shortRead && ::ftruncate(fd, static_cast<off_t>(size)) != 0) err = sys::errnoError("truncate", errno);
  }
  if (err) return std::unexpected(*err);
  if (shortRead) return sys::fail("short read");
  if (auto st = tmp.seal(mode, mtime); !st) return std::unexpected(st.error());
  out = std::move(tmp);
  return size;
}

// Success does not mean a folder was opened: callers must look at fd, then at takenBy. No claim is
// added here.
sys::Result<OpenedDir> openDir(int dirfd, const std::string& name, const std::string& path, Runs& runs,
                               Claims& claims, const ExtractEnterCheck& check) {
  OpenedDir out;
  out.made = ::mkdirat(dirfd, name.c_str(), 0700) == 0;
  if (!out.made && errno != EEXIST) return sys::fail(sys::errnoError("mkdir " + path, errno));
  // With these flags a symlink or other non-folder fails with ELOOP or ENOTDIR, handled below, and
  // is never followed.
  out.fd = sys::Fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd) {
    if (::fstat(out.fd.get(), &out.before) != 0) return sys::fail(sys::errnoError("stat " + path, errno));
    // Runs before removeStale, so a folder the check refuses has nothing removed from it.
    if (check)
      if (auto st = check(out.fd.get(), out.before, path); !st) return std::unexpected(st.error());
    if (!out.made) {
      // Also precedes removeStale, so a folder already claimed by this run is not swept.
      if (auto other = claims.holder(dirfd, out.before); !other.empty()) {
        out.fd = sys::Fd();
        out.takenBy = other;
        return out;
      }
      runs.removeStale(out.fd.get(), path);
      // One a killed run made and did not finish is this run's to finish.
      out.made = runs.leftUnfinished(out.fd.get(), out.before);
    }
    return out;
  }
  if (errno != ELOOP && errno != ENOTDIR) return sys::fail(sys::errnoError("open " + path, errno));
  // Something else has the name: what this run placed there is named; a
  // file, a symlink (wherever it points), a fifo... is the user's, left as it is.
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return sys::fail(sys::errnoError("stat " + path, errno));
  out.takenBy = claims.holder(dirfd, st);
  return out;
}

sys::Result<TempFile> symlinkFile(int dirfd, const std::string& name, const std::string& text, mode_t mode,
                                  const Runs& runs, Claims& claims) {
  // Refuses before a temporary is made; place checks again when the name turns out to be taken.
  if (auto st = mayReplace(dirfd, name, claims); !st) return std::unexpected(st.error());
  auto tmp = TempFile::create(dirfd, runs);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto st = pwriteFull(tmp->fd(), text.data(), text.size(), 0); !st) return std::unexpected(st.error());
  if (auto st = tmp->seal(mode, -1); !st) return std::unexpected(st.error());
  return tmp;
}

mode_t fileCreationMask() {
  std::ifstream status("/proc/self/status");
  // "Umask:" is six characters, so for "Umask: 0022" the rest is read as octal, giving 022; stoul
  // skips the leading blank.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
  const mode_t m = ::umask(0777);
  ::umask(m);
  return m;
}

}  // namespace vorn::exports::extracting
