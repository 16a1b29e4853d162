/*
 * Works out a path's folder from its text alone, and judges whether a folder is private from a
 * single lstat, whose result the later checks share. They go from kind to owner to mode, so the
 * first one that fails decides the error.
 */
#include "cli/internal/sys/folder.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vorn::sys {

std::string parentDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Status checkPrivateDir(const std::string& dir, std::string_view what) {
  struct stat st {};
  // Unlike stat, lstat reports a link itself rather than its target, which the S_ISLNK test below
  // depends on.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoError(fmt::format("{} {}", what, dir), errno));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} {} is a symbolic link", what, dir));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} {} is not a folder", what, dir));
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("{} {} belongs to uid {}, not to uid {}", what, dir, st.st_uid, ::geteuid()));
  // One group or other bit is enough to refuse: 0750 & 077 leaves 050.
  if (st.st_mode & 077)
    return fail(fmt::format("{} {} is open to group or others (mode {:04o}); fix with: chmod 700 {}", what, dir,
                            st.st_mode & 07777, dir));
  return {};
}

}  // namespace vorn::sys
