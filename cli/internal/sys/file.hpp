// Files that hold settings or secrets: atomic replacement, capped reads,
// private folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::sys {

inline constexpr std::size_t kNoLimit = SIZE_MAX;

// Replaces `path` with `data` so that readers see either the old file or the
// new one, never a part: a unique temporary file in the same folder (created
// exclusively, close-on-exec, never through a symlink, mode forced to `mode`),
// every byte written, fsync, rename over `path`, fsync of the folder. On any
// failure the temporary file is removed and the old file stays as it was.
// A symlink at `path` is replaced, not followed.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole content of `path`. More than `maxBytes` bytes is an error
// ("read <path>: more than N bytes"), so a path naming an endless device
// cannot hang the caller; a FIFO without a writer reads as empty.
// Errors carry an Errno cause (ENOENT for a missing file: isNotExist).
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kNoLimit);

// Reads `fd` to its end (more than `maxBytes` bytes is the error
// "read: more than N bytes"). Errors name no path; the caller adds it.
Result<std::string> readAll(int fd, std::size_t maxBytes = kNoLimit);

// mkdir -p with mode 0700. The last folder is then set to 0700, but only when
// it is a real folder (not a symlink) owned by our effective uid; a failure to
// tighten is ignored. A symlink in its place is used only when it belongs to
// us (or root) and points to a folder; a symlink of another user is refused.
Status ensurePrivateDir(const std::string& path);

// mkdir -p with mode 0700 for the folders it makes; whatever is already
// there is left as it is.
Status makeDirs(const std::string& path);

// Opens `rel`, a relative path, below the folder open as `dirfd`, never
// through a symbolic link and never outside that folder: every element of
// `rel` must be a real folder or, last, the file itself ("..", an absolute
// path or a symlink anywhere fails with ELOOP or EXDEV). `flags` are open(2)
// flags (O_CLOEXEC and O_NOFOLLOW are always added); `mode` is used with
// O_CREAT. The new descriptor, or -1 with errno set.
int openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// Writes every byte of data to fd (a short write goes on; EINTR is retried).
// Errors are "write: <reason>" with an Errno cause; the caller adds the path.
Status writeAll(int fd, std::string_view data);

// Renames the finished file `tmp` (already flushed to disk) over `path`, in
// the same folder, and flushes the folder, so that the new name is on disk
// too. The rename's error names both paths; the caller removes `tmp`.
Status renameIntoPlace(const std::string& tmp, const std::string& path);

// Whether `err` says the file or folder does not exist (ENOENT).
bool isNotExist(const Error& err);

}  // namespace vorn::sys
