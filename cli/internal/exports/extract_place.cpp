#include "cli/internal/exports/extract_place.hpp"

#include <sys/sysmacros.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/exports/extract.hpp"
#include "cli/internal/sys/size.hpp"

namespace vorn::exports::extracting {

using sys::Error;

sys::Status mayReplace(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? sys::Status{} : sys::fail(sys::errnoError("stat " + name, errno));
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return sys::fail(kFolderInTheWay);
  return sys::fail(fmt::format("open {}: not a regular file, left as it is", name));
}

sys::Result<TempFile> TempFile::create(int dirfd, const Runs& runs) {
  for (int tries = 0; tries < 16; tries++) {
    TempFile t;
    t.dirfd_ = dirfd;
    t.name_ = runs.tempName();
    t.fd_ = sys::Fd(::openat(dirfd, t.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!t.fd_) {
      const int e = errno;
      t.name_.clear();
      if (e == EEXIST) continue;
      return sys::fail(sys::errnoError("create a temporary file", e));
    }
    return t;
  }
  return sys::fail("create a temporary file: every name tried was taken");
}

TempFile::TempFile(TempFile&& o) noexcept : dirfd_(o.dirfd_), name_(std::exchange(o.name_, {})), fd_(std::move(o.fd_)) {}

TempFile::~TempFile() {
  if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
}

sys::Status TempFile::place(const std::string& name, mode_t mode, std::int64_t mtime) {
  ::fchmod(fd_.get(), mode);  // where modes cannot be set it stays private
  if (mtime >= 0) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd_.get(), times);
  }
  if (::close(fd_.release()) != 0) return sys::fail(sys::errnoError("close", errno));
  if (::renameat(dirfd_, name_.c_str(), dirfd_, name.c_str()) != 0) {
    if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) return sys::fail(kFolderInTheWay);
    return sys::fail(sys::errnoError("rename to " + name, errno));
  }
  name_.clear();
  return {};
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

sys::Result<std::int64_t> copyFile(const ext4ro::Reader& rd, std::int64_t fsBlock, int dirfd, const std::string& name,
                                   mode_t mode, std::int64_t mtime, std::vector<char>& buf, const Runs& runs,
                                   const std::stop_token& stop) {
  if (stop.stop_requested()) return sys::fail("interrupted");
  if (auto st = mayReplace(dirfd, name); !st) return std::unexpected(st.error());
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
      if (buf.size() < *want) buf.resize(*want);
      ext4ro::ReadResult r = rd.ReadAt({buf.data(), *want}, 0);
      if (r.n > 0)
        if (auto st = pwriteFull(fd, buf.data(), r.n, 0); !st) err = st.error();
      if (!err && r.error) err = *r.error;
      if (!err && r.n < *want) shortRead = true;
    }
  } else {
    for (const auto& x : rd.extents()) {
      if (!x.init || err || shortRead) continue;
      std::int64_t off = static_cast<std::int64_t>(x.fileBlock) * fsBlock;
      const std::int64_t end = std::min(size, (static_cast<std::int64_t>(x.fileBlock) + x.count) * fsBlock);
      while (off < end) {
        if (stop.stop_requested()) {
          err = Error("interrupted");
          break;
        }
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
    if (!err && !shortRead && ::ftruncate(fd, static_cast<off_t>(size)) != 0) err = sys::errnoError("truncate", errno);
  }
  if (err) return std::unexpected(*err);
  if (shortRead) return sys::fail("short read");
  if (auto st = tmp.place(name, mode, mtime); !st) return std::unexpected(st.error());
  return size;
}

sys::Result<sys::Fd> openDir(int dirfd, const std::string& name, const std::string& path, Runs& runs) {
  for (int attempt = 0; attempt < 2; attempt++) {
    bool made = ::mkdirat(dirfd, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return sys::fail(sys::errnoError("mkdir " + path, errno));
    sys::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      if (!made) {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid())
          ::fchmod(fd.get(), 0700);
        runs.removeStale(fd.get());
      }
      return fd;
    }
    if (errno != ELOOP && errno != ENOTDIR) return sys::fail(sys::errnoError("open " + path, errno));
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return sys::fail(sys::errnoError("stat " + path, errno));
    if (!S_ISLNK(st.st_mode)) return sys::Fd();
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return sys::fail(sys::errnoError("remove " + path, errno));
  }
  return sys::fail(sys::errnoError("mkdir " + path, ENOTDIR));
}

sys::Status writeSymlinkFile(int dirfd, const std::string& name, const std::string& text, mode_t mode,
                             const Runs& runs) {
  if (auto st = mayReplace(dirfd, name); !st) return st;
  auto tmp = TempFile::create(dirfd, runs);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto st = pwriteFull(tmp->fd(), text.data(), text.size(), 0); !st) return st;
  return tmp->place(name, mode, -1);
}

mode_t fileCreationMask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
  const mode_t m = ::umask(0777);
  ::umask(m);
  return m;
}

}  // namespace vorn::exports::extracting

namespace vorn::exports {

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
  if (S_ISBLK(img.st_mode)) return img.st_rdev == at.st_dev;
  if (!S_ISREG(img.st_mode)) return false;
  std::ifstream f(fmt::format("{}/dev/block/{}:{}/loop/backing_file", sysRoot, major(at.st_dev), minor(at.st_dev)));
  std::string backing;
  if (!std::getline(f, backing) || backing.empty()) return false;
  struct stat b {};
  return ::stat(backing.c_str(), &b) == 0 && b.st_dev == img.st_dev && b.st_ino == img.st_ino;
}

}  // namespace vorn::exports
