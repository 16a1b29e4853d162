/*
 * Tells whether something a command would write to is a part of an export, lies inside one or
 * holds one, by comparing device and inode instead of spelling. The OverlapWithParts overloads
 * answer for one target, given as a path, an open descriptor or a known device and inode, and
 * return the first match in the order of sortedParts(). PartFiles walks the parts once and keeps
 * what it finds, so at() needs no system call but knows nothing of later changes on disk. A part
 * that cannot be examined is passed over.
 */
#include "cli/internal/exports/overlap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <cstdlib>
#include <optional>
#include <vector>

#include "cli/internal/sys/fd.hpp"

namespace vorn::exports {

namespace {

// Names a file whatever path leads to it; an inode number alone is unique only within its device.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(const std::string& p) {
  struct stat st {};
  // Uses stat, not lstat, so a symlink yields the identity of what it points to.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<std::string> realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string s(r);
  // realpath allocates the buffer when given nullptr, so it is freed here once copied.
  std::free(r);
  return s;
}

std::string parentOf(const std::string& p) {
  const auto slash = p.rfind('/');
  // "/a/b" gives "/a", while "/a" and "/" both give "/", so climbing stops at the root.
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// The absolute path path names with every link resolved; its last elements
// that are not there yet follow the nearest one that is, "." and ".." taken
// by name, as making them one by one would.
std::optional<std::string> resolved(const std::string& path) {
  std::vector<std::string> elements;
  // Empty elements are dropped, so "//a/" yields just "a". find returns npos after the last slash,
  // which min turns into the path's length.
  for (std::size_t at = 0; at <= path.size();) {
    const auto slash = std::min(path.find('/', at), path.size());
    if (slash > at) elements.emplace_back(path, at, slash - at);
    at = slash + 1;
  }
  const bool absolute = !path.empty() && path.front() == '/';
  // Tries the whole path first, then one element fewer each time, down to "/" or "." alone. With
  // only /a present, "/a/b/../c" resolves at "/a"; then b gives /a/b, ".." gives /a again, and c
  // gives /a/c.
  for (std::size_t there = elements.size() + 1; there-- > 0;) {
    std::string head(absolute ? "/" : ".");
    for (std::size_t i = 0; i < there; i++) {
      if (head.back() != '/') head.push_back('/');
      head.append(elements[i]);
    }
    auto real = realPath(head);
    if (!real) continue;
    std::string out = std::move(*real);
    for (std::size_t i = there; i < elements.size(); i++) {
      if (elements[i] == ".") continue;
      if (elements[i] == "..") {
        out = parentOf(out);
        continue;
      }
      if (out.back() != '/') out.push_back('/');
      out.append(elements[i]);
    }
    return out;
  }
  return std::nullopt;
}

// Folders climbed from a descriptor, at most: deeper than any path can be.
constexpr int kMaxDepth = 4096;

// The folders above p, nearest first, that are there, as files.
std::vector<FileId> foldersAbove(std::string p) {
  std::vector<FileId> out;
  // Needs an absolute path, or the climb would not follow its real folders. For "/a/b" it looks at
  // /a and then /, never at /a/b itself.
  while (p != "/") {
    p = parentOf(p);
    // Folders not made yet are skipped, so a path still to be created is matched by its existing
    // ancestors.
    if (auto id = idOf(p)) out.push_back(*id);
  }
  return out;
}

}  // namespace

Overlap OverlapWithParts(const Bundle& b, const std::string& path) {
  auto target = resolved(path);
  if (!target) return {};
  // Empty when the target does not exist yet; it can then only turn out to be inside a part.
  const auto self = idOf(*target);
  const auto above = foldersAbove(*target);
  for (const Part* p : b.sortedParts()) {
    const auto part = idOf(p->Dir);
    if (!part) continue;
    if (self && *self == *part) return {Overlap::Is, p};
    for (const auto& id : above)
      if (id == *part) return {Overlap::Inside, p};
    // What does not exist cannot hold a part, so the climb from the part is spared.
    if (!self) continue;
    if (auto real = realPath(p->Dir))
      for (const auto& id : foldersAbove(*real))
        if (id == *self) return {Overlap::Holds, p};
  }
  return {};
}

Overlap OverlapWithParts(const Bundle& b, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  const FileId self{st.st_dev, st.st_ino};
  // The folders above it, nearest first, each found as the ".." of the one
  // below: what it is now, whatever names lead there.
  std::vector<FileId> above;
  // Only a folder has a ".." to climb through; for any other file the list stays empty.
  if (S_ISDIR(st.st_mode)) {
    // Works on a duplicate, because cur is replaced and closed while climbing and the caller's fd
    // must stay open.
    sys::Fd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    FileId at = self;
    for (int depth = 0; cur && depth < kMaxDepth; depth++) {
      sys::Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat ust {};
      if (!up || ::fstat(up.get(), &ust) != 0) break;
      const FileId id{ust.st_dev, ust.st_ino};
      // The root's ".." is the root itself, so an unchanged identity ends the climb.
      if (id == at) break;  // the root
      above.push_back(id);
      at = id;
      cur = std::move(up);
    }
  }
  for (const Part* p : b.sortedParts()) {
    const auto part = idOf(p->Dir);
    if (!part) continue;
    if (self == *part) return {Overlap::Is, p};
    for (const auto& id : above)
      if (id == *part) return {Overlap::Inside, p};
    if (auto real = realPath(p->Dir))
      for (const auto& id : foldersAbove(*real))
        if (id == self) return {Overlap::Holds, p};
  }
  return {};
}

Overlap OverlapWithParts(const Bundle& b, dev_t dev, ino_t ino, const std::string& path) {
  const FileId self{dev, ino};
  // Identity is tried against every part before the path is used, so this answer does not depend
  // on path still resolving.
  for (const Part* p : b.sortedParts())
    if (const auto part = idOf(p->Dir); part && *part == self) return {Overlap::Is, p};
  // Inside: the folders above it, as its path names them now.
  if (auto real = realPath(path)) {
    const auto above = foldersAbove(*real);
    for (const Part* p : b.sortedParts()) {
      const auto part = idOf(p->Dir);
      if (!part) continue;
      for (const auto& id : above)
        if (id == *part) return {Overlap::Inside, p};
    }
  }
  return {};
}

namespace {

// Adds dir (open as fd) and everything below it that is wanted, never
// following a link; each folder once (a loop of mounts ends there).
void gather(int fd, const Part* part, bool files, std::unordered_map<std::uint64_t, int>& depthGuard,
            const std::function<void(const struct stat&, const Part*)>& add, int depth) {
  if (depth > kMaxDepth) return;
  // closedir closes the descriptor it was given, hence a duplicate. It shares its read position
  // with fd, so the listing is rewound before use.
  DIR* list = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!list) return;
  ::rewinddir(list);
  while (dirent* e = ::readdir(list)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Links and other unwanted types are dropped without a stat. DT_UNKNOWN must go on, since some
    // file systems do not report types here; fstatat then decides.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && !(files && e->d_type == DT_REG)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(list), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && files) add(st, part);
    if (!S_ISDIR(st.st_mode)) continue;
    if (!depthGuard.emplace(st.st_ino ^ (static_cast<std::uint64_t>(st.st_dev) << 40), depth).second) continue;
    add(st, part);
    sys::Fd sub(::openat(::dirfd(list), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) gather(sub.get(), part, files, depthGuard, add, depth + 1);
  }
  ::closedir(list);
}

}  // namespace

PartFiles PartFiles::of(const Bundle& b, bool files) {
  PartFiles out;
  auto add = [&](const struct stat& st, const Part* p) {
    // try_emplace keeps the first entry, so a file linked into two parts stays with the earlier
    // one, and an Is entry is not weakened to Inside.
    out.ids_.try_emplace({st.st_dev, st.st_ino}, Overlap{Overlap::Inside, p});
  };
  for (const Part* p : b.sortedParts()) {
    // Opened without O_DIRECTORY, since a part may also be a zip file.
    sys::Fd fd(::open(p->Dir.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) continue;
    // Is replaces whatever an earlier part recorded for this file: a part lying inside another is
    // reported as a part itself, not as Inside.
    out.ids_.insert_or_assign({st.st_dev, st.st_ino}, Overlap{Overlap::Is, p});
    if (S_ISDIR(st.st_mode)) {
      // Fresh for each part, so folders visited for one part do not cut short the walk of the
      // next.
      std::unordered_map<std::uint64_t, int> seen;
      gather(fd.get(), p, files, seen, add, 0);
    }
    // The folders that hold it.
    if (auto real = realPath(p->Dir))
      for (const auto& id : foldersAbove(*real)) out.ids_.try_emplace({id.dev, id.ino}, Overlap{Overlap::Holds, p});
  }
  return out;
}

Overlap PartFiles::at(dev_t dev, ino_t ino) const {
  // An unknown file gives a default Overlap, which is None with a null part.
  auto it = ids_.find({dev, ino});
  return it == ids_.end() ? Overlap{} : it->second;
}

}  // namespace vorn::exports
