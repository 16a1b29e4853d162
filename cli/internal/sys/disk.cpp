#include "cli/internal/sys/disk.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifdef __APPLE__
#include <sys/disk.h>
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <dirent.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/sysmacros.h>

#include <fstream>
#endif

#include <fmt/format.h>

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

Result<Fd> openDiskExclusive(const std::string& path) { return openDiskExclusive(AT_FDCWD, path, path); }

Result<Fd> openDiskExclusive(int dirfd, const std::string& name, const std::string& path) {
#ifdef __APPLE__
  if (mountedOn(path)) return fail(errnoError("open " + path, EBUSY));
  Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
#else
  // O_EXCL without O_CREAT on a block device: the kernel's exclusive claim,
  // refused (EBUSY) while the disk or a partition of it is mounted or claimed.
  Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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

#ifndef __APPLE__
namespace {

// Adds what the device whose folder in /sys is `dir` reads from.
Status backingOf(const std::string& dir, const std::string& path, std::vector<Backing>& out, int depth) {
  auto cannot = [&](const std::string& why) { return fail(fmt::format("cannot tell what {} reads from: {}", path, why)); };
  if (depth > 16) return cannot("its devices nest too deep");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return cannot(errnoError(dir, errno).text());
  // A partition: what its disk reads from.
  if (::stat((dir + "/partition").c_str(), &st) == 0) return backingOf(dir + "/..", path, out, depth + 1);
  if (::stat((dir + "/loop").c_str(), &st) == 0) {
    std::ifstream f(dir + "/loop/backing_file");
    std::string file;
    if (!std::getline(f, file) || file.empty()) return cannot("its loop device names no file");
    struct stat b {};
    if (::stat(file.c_str(), &b) != 0) return cannot(errnoError(file, errno).text());
    out.push_back({file, b.st_dev, b.st_ino});
    return {};
  }
  // A device mapped over others: each of theirs.
  DIR* slaves = ::opendir((dir + "/slaves").c_str());
  if (!slaves) return {};
  Status st2;
  while (dirent* e = ::readdir(slaves)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    st2 = backingOf(dir + "/slaves/" + name, path, out, depth + 1);
    if (!st2) break;
  }
  ::closedir(slaves);
  return st2;
}

}  // namespace
#endif

Result<std::vector<Backing>> diskBacking(int fd, const std::string& path, const std::string& sysRoot) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoError("stat " + path, errno));
  if (!S_ISBLK(st.st_mode)) return fail(path + " is not a disk");
#ifdef __APPLE__
  (void)sysRoot;
  return fail(fmt::format("cannot tell what {} reads from on this system", path));
#else
  std::vector<Backing> out;
  // A loop device says itself which file it reads, as that file is.
  struct loop_info64 info {};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
    std::string name(reinterpret_cast<const char*>(info.lo_file_name),
                     ::strnlen(reinterpret_cast<const char*>(info.lo_file_name), sizeof info.lo_file_name));
    std::ifstream f(fmt::format("{}/dev/block/{}:{}/loop/backing_file", sysRoot, major(st.st_rdev), minor(st.st_rdev)));
    if (std::string full; std::getline(f, full) && !full.empty()) name = full;
    // The kernel's encoding of a device number, as makedev gives it for
    // the numbers in use.
    const auto d = static_cast<std::uint64_t>(info.lo_device);
    const dev_t dev = makedev(static_cast<unsigned>((d >> 8) & 0xfff), static_cast<unsigned>((d & 0xff) | ((d >> 12) & 0xfff00)));
    out.push_back({name, dev, static_cast<ino_t>(info.lo_inode)});
    return out;
  }
  // One set up over nothing reads from nothing.
  if (errno == ENXIO) return out;
  if (auto s = backingOf(fmt::format("{}/dev/block/{}:{}", sysRoot, major(st.st_rdev), minor(st.st_rdev)), path, out, 0); !s)
    return std::unexpected(s.error());
  return out;
#endif
}

}  // namespace vorn::sys
