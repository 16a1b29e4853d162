// Files that hold settings, secrets or results: atomic replacement,
// creation that never replaces, durability, modes, capped reads, private
// folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"
#include "cli/internal/sys/fd.hpp"

namespace vorn::sys {

inline constexpr std::size_t kNoLimit = SIZE_MAX;

// Replaces `path` with `data` so that readers see either the old file or the
// new one, never a part: a unique temporary file in the same folder (created
// exclusively, close-on-exec, never through a symlink, mode forced to `mode`),
// every byte written, fsync, rename over `path`, fsync of the folder. On any
// failure the temporary file is removed and the old file stays as it was.
// A symlink at `path` is replaced, not followed. Temporaries of `path` left
// by a writer that died (".<name>.tmp-*", held by no writer) are removed.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates `path` holding `data`, never replacing anything there (a file that
// must not be overwritten, a key): a private temporary in the same folder is
// written and synced, then linked into place (link(2) fails when the name is
// taken, by a dangling symlink too), then the folder is synced. Of several
// writers at once exactly one succeeds; the others fail with
// "<path> exists" (an Errno EEXIST cause). Stale temporaries are removed as
// by writeFileAtomic.
Status writeFileNew(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates `path` for writing, never replacing anything there and never
// through a symlink (O_CREAT|O_EXCL|O_NOFOLLOW, close-on-exec), with `mode`.
// The descriptor, or "<path> exists" (an Errno EEXIST cause) when the name is
// taken, or the open error.
Result<int> createNew(const std::string& path, mode_t mode);

// Makes the folder `path`, never one that is there (mkdir(2) alone, its
// parent must exist), with `mode` whatever the umask says. The folder open
// for reading (O_DIRECTORY, never through a symlink, close-on-exec), or
// "<path> exists" (an Errno EEXIST cause) when the name is taken, or the
// error.
Result<int> createDirNew(const std::string& path, mode_t mode);

// Makes what a command wrote at `path` durable before it says so: the file
// synced (a folder: every file and folder below it, then the folder), then
// the folder that holds `path`.
Status syncWritten(const std::string& path);
// The same for a tree of any size and depth written at `path` (an extracted
// volume): the file system holding it is synced as a whole (syncfs), then
// the folder that holds `path`.
Status syncTree(const std::string& path);
// syncTree of the folder open as fd (named `path` in errors); the folder
// holding it is found as its "..".
Status syncTree(int fd, const std::string& path);

// The modes of what a command writes: files and folders that hold readable
// data or a secret (`secret`) are its owner's alone, 0600 and 0700; others
// 0644 and 0755.
struct WriteModes {
  mode_t file;
  mode_t dir;
};
constexpr WriteModes writeModes(bool secret) { return secret ? WriteModes{0600, 0700} : WriteModes{0644, 0755}; }

// The whole content of `path`. More than `maxBytes` bytes is an error
// ("read <path>: more than N bytes"), so a path naming an endless device
// cannot hang the caller; a FIFO without a writer reads as empty.
// Errors carry an Errno cause (ENOENT for a missing file: isNotExist).
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kNoLimit);

// Reads `fd` to its end (more than `maxBytes` bytes is the error
// "read: more than N bytes"). Errors name no path; the caller adds it.
Result<std::string> readAll(int fd, std::size_t maxBytes = kNoLimit);

// mkdir -p: makes `path` and whichever of its parents are missing, each new
// folder with `mode` (less the umask, as mkdir(2) does); folders already
// there keep their mode. Every element of the path must turn out a folder:
// a file in the way is an error ("mkdir <element>: Not a directory"). A
// symlink along the way is followed only when it belongs to us (or root) and
// leads to a folder; a symlink of another user is refused. An empty path is
// an error. Every program makes its folders through this.
Status makeDirs(const std::string& path, mode_t mode);

// makeDirs, then the folder `path` open for reading (O_DIRECTORY). Each
// missing folder is made in its parent as a descriptor that was opened and
// asked about first, and the folder returned is asked about as it was
// opened: mayWrite (when given) gets each such descriptor, and its error
// ends the walk with nothing made there. So nothing is made in, and
// nothing returned that is, a folder mayWrite refuses, whatever another
// process renames meanwhile. One descriptor is held at a time.
Result<Fd> openDirs(const std::string& path, mode_t mode, const std::function<Status(int dirfd)>& mayWrite = {});

// makeDirs with mode 0700. The last folder is then set to 0700, but only when
// it is a real folder (not a symlink) owned by our effective uid; a failure to
// tighten is ignored. A symlink in its place (ours, leading to a folder) is
// used as it is, its target's mode left alone.
Status ensurePrivateDir(const std::string& path);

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

// Puts the finished file `tmp` (already flushed to disk) at `path`, in the
// same folder, never replacing anything there: link(2) and then `tmp`
// removed, or where the file system has no hard links a rename that does not
// replace; then flushes the folder. "<path> exists" (an Errno EEXIST cause)
// when the name is taken; `tmp` stays where it was on any failure.
Status placeNew(const std::string& tmp, const std::string& path);

// Whether `err` says the file or folder does not exist (ENOENT).
bool isNotExist(const Error& err);

}  // namespace vorn::sys
