#include "cli/internal/sys/disk.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#ifdef __APPLE__
#include <sys/disk.h>
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <linux/fs.h>
#endif

namespace vorn::sys {

namespace {

#ifdef __APPLE__
// Whether the disk at path, or one of its slices (disk4s1 of disk4), holds a
// mounted file system. The raw node (rdisk4) stands for the same disk.
bool mountedOn(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string p = real ? real : path;
  std::free(real);
  std::string name = p.substr(p.rfind('/') + 1);
  if (name.starts_with("rdisk")) name.erase(0, 1);
  struct statfs* mounts = nullptr;
  const int n = ::getmntinfo(&mounts, MNT_NOWAIT);
  for (int i = 0; i < n; i++) {
    std::string_view from = mounts[i].f_mntfromname;
    if (!from.starts_with("/dev/")) continue;
    from.remove_prefix(5);
    if (from.starts_with("r")) from.remove_prefix(1);
    if (from == name || (from.starts_with(name) && from.size() > name.size() && from[name.size()] == 's'))
      return true;
  }
  return false;
}
#endif

}  // namespace

Result<Fd> openDiskExclusive(const std::string& path) {
#ifdef __APPLE__
  if (mountedOn(path)) return fail(errnoError("open " + path, EBUSY));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
#else
  // O_EXCL without O_CREAT on a block device: the kernel's exclusive claim,
  // refused (EBUSY) while the disk or a partition of it is mounted or claimed.
  Fd fd(::open(path.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
#endif
  if (!fd) return fail(errnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat " + path, errno));
  if (!S_ISBLK(st.st_mode)) return fail(path + " is not a disk");
  // Writes wait for the disk as usual from here on.
  if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::int64_t> diskSize(int fd, const std::string& path) {
#ifdef __APPLE__
  std::uint64_t count = 0;
  std::uint32_t block = 0;
  if (::ioctl(fd, DKIOCGETBLOCKCOUNT, &count) != 0 || ::ioctl(fd, DKIOCGETBLOCKSIZE, &block) != 0)
    return fail(errnoError("size of " + path, errno));
  const std::uint64_t bytes = count * block;
  if (block != 0 && bytes / block != count) return fail("size of " + path + ": too large");
#else
  std::uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return fail(errnoError("size of " + path, errno));
#endif
  if (bytes > static_cast<std::uint64_t>(INT64_MAX)) return fail("size of " + path + ": too large");
  return static_cast<std::int64_t>(bytes);
}

Status zeroDiskRange(int fd, std::int64_t from, std::int64_t to) {
  if (from < 0 || to < from || from % 512 != 0 || to % 512 != 0) return fail(errnoError("zero a range", EINVAL));
  if (from == to) return {};
#ifdef BLKZEROOUT
  std::uint64_t range[2] = {static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to - from)};
  while (::ioctl(fd, BLKZEROOUT, range) != 0) {
    if (errno != EINTR) return fail(errnoError("zero a range", errno));
  }
  return {};
#else
  (void)fd;
  return fail(errnoError("zero a range", ENOTSUP));
#endif
}

}  // namespace vorn::sys
