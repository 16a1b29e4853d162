// Folders of paths: the folder a path is in, and whether a folder is ours
// alone.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::sys {

// The folder part of a path, as rename, fsync and mkdir see it: "." for a
// bare name, "/" for a name at the root, else everything before the last "/".
std::string parentDir(std::string_view path);

// That `dir` is a real folder (not a symbolic link), owned by the effective
// user and closed to group and others. The errors name it as "<what> <dir>":
// "... is a symbolic link", "... is not a folder", "... belongs to uid N, not
// to uid M", "... is open to group or others (mode 0755); fix with: chmod 700
// <dir>", or the lookup's own error.
Status checkPrivateDir(const std::string& dir, std::string_view what);

}  // namespace vorn::sys
