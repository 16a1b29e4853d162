#include "cli/internal/sys/file.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/folder.hpp"

namespace vorn::sys {

namespace {

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status syncDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return fail(errnoError("open " + dir, errno));
  if (::fsync(d.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(errnoError("sync " + dir, errno));
  return {};
}

}  // namespace

Status renameIntoPlace(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errnoError("rename " + tmp + " to " + path, errno));
  return syncDir(parentDir(path));
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}


namespace {

// Temporaries of `path` are named ".<name>.tmp-XXXXXX" beside it.
std::string tempPrefix(const std::string& path) { return "." + baseOf(path) + ".tmp-"; }

// Removes the temporaries of `path` that no writer holds: a writer keeps an
// exclusive flock on its temporary from creation until it is renamed or
// linked into place, so one that can be locked was left by a writer that
// died. Only regular files of ours are looked at, never through a symlink.
void removeStaleTemps(const std::string& path) {
  const std::string prefix = tempPrefix(path);
  Fd d(::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return;
  DIR* list = ::fdopendir(::fcntl(d.get(), F_DUPFD_CLOEXEC, 0));
  if (!list) return;
  while (dirent* e = ::readdir(list)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    Fd f(::openat(d.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f) continue;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer is at work on it
    // Still the file that was locked under that name.
    struct stat now {};
    if (::fstatat(d.get(), e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      ::unlinkat(d.get(), e->d_name, 0);
  }
  ::closedir(list);
}

// A temporary being written, held (flock) until it is in place.
struct Temp {
  std::string path;
  Fd fd;
};

// A new temporary beside `path`: created exclusively (a symlink in the
// name's place fails rather than being followed), close-on-exec, mode
// forced to `mode`, locked for as long as fd is open.
Result<Temp> makeTemp(const std::string& path, mode_t mode) {
  removeStaleTemps(path);
  const std::string dir = parentDir(path);
  for (int tries = 0; tries < 16; tries++) {
    std::string tmp = path.substr(0, path.size() - baseOf(path).size()) + tempPrefix(path) + "XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(errnoError("create temporary file in " + dir, errno));
    // A temporary that cannot be made ready is removed with the error.
    auto failed = [&tmp](const char* what) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return fail(errnoError(what + (" " + tmp), e));
    };
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return failed("lock");
    // Another writer's clean-up may have taken it for a stale one in the
    // moment before it was locked: then it is gone, and a new one is made.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed("stat");
    if (st.st_nlink == 0) continue;
    if (::fchmod(fd.get(), mode) != 0) return failed("chmod");
    return Temp{std::move(tmp), std::move(fd)};
  }
  return fail("create temporary file in " + dir + ": its temporaries keep vanishing");
}

// Writes data to the temporary and syncs it; on failure it is removed.
Status fill(Temp& t, std::string_view data) {
  Status st = writeAll(t.fd.get(), data);
  if (!st) st = fail(st.error().wrap(t.path));
  else if (::fsync(t.fd.get()) != 0) st = fail(errnoError("sync " + t.path, errno));
  if (!st) {
    ::unlink(t.path.c_str());
    t.fd.reset();
  }
  return st;
}

// Puts `from` at `to` unless something is there: link(2), or where the file
// system has no hard links, rename without replacing.
int placeNoReplace(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return -1;
#ifdef SYS_renameat2
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */));
#else
  errno = ENOTSUP;
  return -1;
#endif
}

Error existsError(const std::string& path) { return Error::typed(path + " exists", Errno(EEXIST)); }

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Same folder as the target, so the rename cannot cross file systems.
  auto t = makeTemp(path, mode);
  if (!t) return fail(t.error());
  if (auto st = fill(*t, data); !st) return st;
  if (::rename(t->path.c_str(), path.c_str()) != 0) {
    Error e = errnoError("rename " + t->path + " " + path, errno);
    ::unlink(t->path.c_str());
    return fail(std::move(e));
  }
  t->fd.reset();  // the lock goes once the file is in place
  // The new file is in place; make the rename itself durable.
  return syncDir(parentDir(path));
}

Status writeFileNew(const std::string& path, std::string_view data, mode_t mode) {
  auto t = makeTemp(path, mode);
  if (!t) return fail(t.error());
  if (auto st = fill(*t, data); !st) return st;
  if (placeNoReplace(t->path, path) != 0) {
    int e = errno;
    ::unlink(t->path.c_str());
    if (e == EEXIST) return fail(existsError(path));
    return fail(errnoError("link " + t->path + " " + path, e));
  }
  t->fd.reset();
  return syncDir(parentDir(path));
}

Status placeNew(const std::string& tmp, const std::string& path) {
  if (placeNoReplace(tmp, path) != 0) {
    if (errno == EEXIST) return fail(existsError(path));
    return fail(errnoError("link " + tmp + " " + path, errno));
  }
  return syncDir(parentDir(path));
}

Result<int> createNew(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) {
    if (errno == EEXIST) return fail(existsError(path));
    return fail(errnoError("open " + path, errno));
  }
  // The mode asked for, whatever the umask says.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(errnoError("chmod " + path, e));
  }
  return fd;
}

Result<int> createDirNew(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return fail(existsError(path));
    return fail(errnoError("mkdir " + path, errno));
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errnoError("open " + path, errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(errnoError("chmod " + path, errno));
  return fd.release();
}

namespace {

// Syncs the file or folder open as `fd` and, for a folder, everything below it.
Status syncBelow(int fd, const std::string& path, int depth) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) {
    if (depth > 64) return fail("sync " + path + ": folders nested too deep");
    DIR* list = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!list) return fail(errnoError("open " + path, errno));
    Status out;
    ::rewinddir(list);
    while (dirent* e = ::readdir(list)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      Fd child(::openat(fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!child) {
        if (errno == ELOOP) continue;  // a symlink: nothing of ours to sync
        out = fail(errnoError("open " + path + "/" + std::string(name), errno));
        break;
      }
      if (out = syncBelow(child.get(), path + "/" + std::string(name), depth + 1); !out) break;
    }
    ::closedir(list);
    if (!out) return out;
  } else if (!S_ISREG(st.st_mode)) {
    return {};
  }
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(errnoError("sync " + path, errno));
  return {};
}

}  // namespace

Status syncWritten(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(errnoError("open " + p, errno));
  if (auto st = syncBelow(fd.get(), p, 0); !st) return st;
  return syncDir(parentDir(p));
}

Status syncTree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errnoError("open " + p, errno));
  if (::syncfs(fd.get()) != 0) return fail(errnoError("sync " + p, errno));
  return syncDir(parentDir(p));
}

Status syncTree(int fd, const std::string& path) {
  if (::syncfs(fd) != 0) return fail(errnoError("sync " + path, errno));
  Fd up(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up) return fail(errnoError("open " + path + "/..", errno));
  if (::fsync(up.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(errnoError("sync " + path + "/..", errno));
  return {};
}

namespace {

// Reads fd to its end; errors are "<what>: <cause>".
Result<std::string> readTo(int fd, std::size_t maxBytes, const std::string& what) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    auto size = static_cast<std::size_t>(st.st_size);
    out.reserve(size < maxBytes ? size + 1 : maxBytes + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n;
    if (out.capacity() - out.size() >= sizeof buf / 4) {
      // Room enough: read straight into the string.
      std::size_t old = out.size();
      out.resize(out.capacity());
      n = ::read(fd, out.data() + old, out.size() - old);
      out.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    } else {
      n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(what, errno));
    }
    if (n == 0) break;
    if (out.size() > maxBytes) return fail(what + ": more than " + std::to_string(maxBytes) + " bytes");
  }
  return out;
}

}  // namespace

Result<std::string> readAll(int fd, std::size_t maxBytes) { return readTo(fd, maxBytes, "read"); }

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK only for the open, so that a FIFO without a writer does not
  // wait there; reads are blocking again (a FIFO without a writer is at EOF).
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(errnoError("open " + path, errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return readTo(fd.get(), maxBytes, "read " + path);
}

namespace {

// The walk of makeDirs and openDirs: each element of `path`, parents first,
// must be there as a folder, or as a symlink to one that we (or root) own;
// one that is missing is made by `make`, which answers 0 or an errno, or
// fails with an error of its own. Made meanwhile by another (EEXIST), it is
// checked as one that was there.
Status walkDirs(const std::string& path, const std::function<Result<int>(const std::string& part)>& make) {
  if (path.empty()) return fail("mkdir: empty path");
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    if (p[i - 1] == '/') continue;  // "a//b": the same element again
    const std::string part = p.substr(0, i);
    struct stat lst {};
    if (::lstat(part.c_str(), &lst) != 0) {
      if (errno != ENOENT) return fail(errnoError("mkdir " + part, errno));
      auto made = make(part);
      if (!made) return std::unexpected(made.error());
      if (*made == 0) continue;
      if (*made != EEXIST || ::lstat(part.c_str(), &lst) != 0) return fail(errnoError("mkdir " + part, *made));
    }
    if (S_ISDIR(lst.st_mode)) continue;
    if (!S_ISLNK(lst.st_mode)) return fail(errnoError("mkdir " + part, ENOTDIR));
    // A symlink is the user's own choice of folder; one planted by someone
    // else is not followed.
    if (lst.st_uid != ::geteuid() && lst.st_uid != 0)
      return fail("mkdir " + part + ": refusing a symbolic link owned by another user");
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0) return fail(errnoError("mkdir " + part, errno));
    if (!S_ISDIR(st.st_mode)) return fail(errnoError("mkdir " + part, ENOTDIR));
  }
  return {};
}

}  // namespace

Status makeDirs(const std::string& path, mode_t mode) {
  return walkDirs(path, [&](const std::string& part) -> Result<int> {
    return ::mkdir(part.c_str(), mode) == 0 ? 0 : errno;
  });
}

Result<Fd> openDirs(const std::string& path, mode_t mode, const std::function<Status(int dirfd)>& mayWrite) {
  // Each missing folder is made in its parent, opened and asked about first.
  // One descriptor at a time.
  auto walked = walkDirs(path, [&](const std::string& part) -> Result<int> {
    const std::size_t slash = part.rfind('/');
    const std::string name = part.substr(slash == std::string::npos ? 0 : slash + 1);
    Fd in(::open(parentDir(part).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!in) return errno;
    if (mayWrite)
      if (auto ok = mayWrite(in.get()); !ok) return std::unexpected(ok.error());
    return ::mkdirat(in.get(), name.c_str(), mode) == 0 ? 0 : errno;
  });
  if (!walked) return std::unexpected(walked.error());
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  Fd out(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out) return fail(errnoError("open " + p, errno));
  if (mayWrite)
    if (auto ok = mayWrite(out.get()); !ok) return std::unexpected(ok.error());
  return out;
}

Status ensurePrivateDir(const std::string& path) {
  if (auto made = makeDirs(path, 0700); !made) return made;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Tighten through a descriptor that cannot be a symlink, and only our own
  // folder; a symlink (checked above) keeps its target's mode.
  Fd d(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return {};
  struct stat st {};
  if (::fstat(d.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 07777) != 0700) (void)::fchmod(d.get(), 0700);
  return {};
}

int openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (rel.empty() || rel.front() == '/') {
    errno = rel.empty() ? ENOENT : EXDEV;
    return -1;
  }
#ifdef SYS_openat2
  static std::atomic<bool> noOpenat2{false};
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;
      noOpenat2 = true;
      break;
    }
  }
#endif
  // Element by element: every folder opened without following a link, ".."
  // refused, the last element opened without following a link either.
  int cur = dirfd;
  Fd held;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = rel.find('/', pos);
    std::string el = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (el == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) return ::openat(cur, el.c_str(), flags, mode);
    if (!el.empty() && el != ".") {
      int next = ::openat(cur, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return -1;
      held.reset(next);
      cur = next;
    }
    pos = slash + 1;
  }
}

bool isNotExist(const Error& err) { return errnoOf(err) == ENOENT; }

}  // namespace vorn::sys
