// casefoldfs: a small FUSE file system over a folder that treats names
// differing only in ASCII case as one name, as macOS's and Windows' file
// systems do by default: a name is looked up, created, renamed onto and
// removed as whichever entry of its folder it folds to, and keeps the case
// it was made with. With --nosymlinks it refuses to make symlinks (EPERM),
// as a FAT-formatted drive does. Tests mount it to see what a program does
// with names such a file system takes for one.
//
//   casefoldfs [--nosymlinks] <backing folder> <mount point> [fuse options, e.g. -f -s]
//
// Nothing is cached by the kernel (every lookup comes here), so a name is
// always folded as the folder stands now; a rename with RENAME_NOREPLACE
// onto a name that folds to an entry fails with EEXIST here too, should the
// kernel not have found that entry itself.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

std::string backing;  // the folder under the mount, without a trailing "/"
bool noSymlinks = false;

bool sameFolded(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The backing path of a path under the mount, each name replaced by the
// entry of its folder that it folds to (the name as given where none does).
std::string real(const char* path) {
  std::string out = backing;
  const std::string p = path;
  std::size_t at = 0;
  while (at < p.size()) {
    while (at < p.size() && p[at] == '/') at++;
    if (at >= p.size()) break;
    std::size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    std::string name = p.substr(at, end - at);
    if (DIR* d = ::opendir(out.c_str())) {
      std::string exact;
      bool found = false;
      while (dirent* e = ::readdir(d)) {
        if (name == e->d_name) {
          exact = e->d_name;
          found = true;
          break;
        }
        if (!found && sameFolded(name, e->d_name)) {
          exact = e->d_name;
          found = true;
        }
      }
      ::closedir(d);
      if (found) name = exact;
    }
    out += "/" + name;
    at = end;
  }
  return out;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

int err(int rc) { return rc < 0 ? -errno : rc; }

void* cfInit(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->hard_remove = 1;
  return nullptr;
}

int cfGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return err(::fstat(static_cast<int>(fi->fh), st));
  return err(::lstat(real(path).c_str(), st));
}

int cfReadlink(const char* path, char* buf, std::size_t size) {
  const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int cfReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* d = ::opendir(real(path).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(d);
  return 0;
}

int cfMkdir(const char* path, mode_t mode) {
  const std::string r = real(path);
  if (exists(r)) return -EEXIST;
  return err(::mkdir(r.c_str(), mode));
}

int cfSymlink(const char* target, const char* path) {
  if (noSymlinks) return -EPERM;
  const std::string r = real(path);
  if (exists(r)) return -EEXIST;
  return err(::symlink(target, r.c_str()));
}

int cfUnlink(const char* path) { return err(::unlink(real(path).c_str())); }
int cfRmdir(const char* path) { return err(::rmdir(real(path).c_str())); }

int cfRename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  const std::string src = real(from), dst = real(to);
  if ((flags & RENAME_NOREPLACE) && exists(dst)) return -EEXIST;
  return err(::rename(src.c_str(), dst.c_str()));
}

int cfChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return err(::fchmod(static_cast<int>(fi->fh), mode));
  return err(::chmod(real(path).c_str(), mode));
}

int cfChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi) return err(::fchown(static_cast<int>(fi->fh), uid, gid));
  return err(::lchown(real(path).c_str(), uid, gid));
}

int cfTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return err(::ftruncate(static_cast<int>(fi->fh), size));
  return err(::truncate(real(path).c_str(), size));
}

int cfUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (fi) return err(::futimens(static_cast<int>(fi->fh), tv));
  return err(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int cfCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  const std::string r = real(path);
  if ((fi->flags & O_EXCL) && exists(r)) return -EEXIST;
  const int fd = ::open(r.c_str(), (fi->flags & ~O_NOFOLLOW) | O_CREAT | O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int cfOpen(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags | O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int cfRead(const char*, char* buf, std::size_t size, off_t off, fuse_file_info* fi) {
  return err(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, off)));
}

int cfWrite(const char*, const char* buf, std::size_t size, off_t off, fuse_file_info* fi) {
  return err(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, off)));
}

int cfStatfs(const char*, struct statvfs* st) { return err(::statvfs(backing.c_str(), st)); }

int cfRelease(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int cfFsync(const char*, int, fuse_file_info* fi) { return err(::fsync(static_cast<int>(fi->fh))); }

int cfOpendir(const char* path, fuse_file_info*) {
  struct stat st {};
  if (::stat(real(path).c_str(), &st) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int cfFsyncdir(const char*, int, fuse_file_info*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  int at = 1;
  if (at < argc && std::strcmp(argv[at], "--nosymlinks") == 0) {
    noSymlinks = true;
    at++;
  }
  if (argc - at < 2) {
    std::fprintf(stderr, "usage: casefoldfs [--nosymlinks] <backing folder> <mount point> [fuse options]\n");
    return 2;
  }
  char* resolved = ::realpath(argv[at], nullptr);
  if (!resolved) {
    std::perror(argv[at]);
    return 1;
  }
  backing = resolved;
  std::free(resolved);
  for (int i = at + 1; i < argc; i++) args.push_back(argv[i]);

  fuse_operations ops{};
  ops.init = cfInit;
  ops.getattr = cfGetattr;
  ops.readlink = cfReadlink;
  ops.readdir = cfReaddir;
  ops.mkdir = cfMkdir;
  ops.symlink = cfSymlink;
  ops.unlink = cfUnlink;
  ops.rmdir = cfRmdir;
  ops.rename = cfRename;
  ops.chmod = cfChmod;
  ops.chown = cfChown;
  ops.truncate = cfTruncate;
  ops.utimens = cfUtimens;
  ops.create = cfCreate;
  ops.open = cfOpen;
  ops.read = cfRead;
  ops.write = cfWrite;
  ops.statfs = cfStatfs;
  ops.release = cfRelease;
  ops.fsync = cfFsync;
  ops.opendir = cfOpendir;
  ops.fsyncdir = cfFsyncdir;
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
