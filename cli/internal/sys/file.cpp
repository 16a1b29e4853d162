#include "cli/internal/sys/file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "cli/internal/sys/fd.hpp"

namespace vorn::sys {

namespace {

// The folder part of a path, as rename and fsync see it ("." for a bare name).
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
  return syncDir(dirOf(path));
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


Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(path);
  // Same folder as the target, so the rename cannot cross file systems.
  std::string tmp = path.substr(0, path.size() - baseOf(path).size()) + "." + baseOf(path) + ".tmp-XXXXXX";
  // mkostemp creates with O_CREAT|O_EXCL (a symlink in the name's place
  // fails rather than being followed) and mode 0600.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(errnoError("create temporary file in " + dir, errno));

  auto failed = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd.get(), mode) != 0) return failed(errnoError("chmod " + tmp, errno));
  if (auto w = writeAll(fd.get(), data); !w) return failed(w.error().wrap(tmp));
  if (::fsync(fd.get()) != 0) return failed(errnoError("sync " + tmp, errno));
  if (::close(fd.release()) != 0) return failed(errnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errnoError("rename " + tmp + " " + path, errno));
  // The new file is in place; make the rename itself durable.
  return syncDir(dir);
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

// mkdir -p with mode 0700 for the folders it makes.
Status makeDirs(const std::string& path) {
  std::string p;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/', 1);
    p += std::string(rest.substr(0, slash));
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + p, errno));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash);
  }
  return {};
}

Status ensurePrivateDir(const std::string& path) {
  if (path.empty()) return fail("mkdir: empty path");
  // mkdir -p: create every missing folder, parents first.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int e = errno;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(errnoError("mkdir " + part, e));
  }

  struct stat lst {};
  if (::lstat(p.c_str(), &lst) != 0) return fail(errnoError("mkdir " + p, errno));
  if (S_ISLNK(lst.st_mode)) {
    // A symlink is the user's own choice of folder; one planted by someone
    // else is not followed. Either way its target's mode is left alone.
    if (lst.st_uid != ::geteuid() && lst.st_uid != 0)
      return fail("mkdir " + p + ": refusing a symbolic link owned by another user");
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(errnoError("mkdir " + p, errno));
    if (!S_ISDIR(st.st_mode)) return fail(errnoError("mkdir " + p, ENOTDIR));
    return {};
  }
  if (!S_ISDIR(lst.st_mode)) return fail(errnoError("mkdir " + p, ENOTDIR));

  // Tighten through a descriptor that cannot be a symlink, and only our own folder.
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
