// Placing what an extraction makes in the destination (internal to
// extraction): a file's data into a temporary beside its name, then into
// place whole; folders made or reused; a symlink's text as a file where no
// symlink can be made. Nothing that was not made here is written through.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/internal/exports/extract_runs.hpp"
#include "cli/internal/ext4ro/ext4ro.hpp"
#include "cli/internal/sys/error.hpp"
#include "cli/internal/sys/fd.hpp"

namespace vorn::exports::extracting {

// One rule for a folder where the volume has a file or a symlink, empty or
// not: the user's, left as it is, and that entry is not extracted.
inline constexpr const char* kFolderInTheWay = "a folder is in the way, left as it is";

// Files up to this size are small: read in one go and written whole, so a
// fresh target needs no truncate to get its size.
inline constexpr std::int64_t kSmallFile = 64 << 10;

// Whether the volume's file or symlink may take `name` in the folder dirfd:
// a file or a symlink there is replaced; a folder, a fifo, a device or a
// socket is this entry's failure and is left as it is (nothing the
// extraction did not make is removed, and nothing is opened that could wait
// for a reader forever).
sys::Status mayReplace(int dirfd, const std::string& name);

// A file being written under a temporary name of this run in the folder
// dirfd: created exclusively (never through a symlink), private until
// placed. Removed unless placed.
class TempFile {
 public:
  static sys::Result<TempFile> create(int dirfd, const Runs& runs);
  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  int fd() const { return fd_.get(); }

  // Gives the file its mode and times (none when mtime is negative), closes
  // it and renames it over name.
  sys::Status place(const std::string& name, mode_t mode, std::int64_t mtime);

 private:
  int dirfd_ = -1;
  std::string name_;
  sys::Fd fd_;
};

sys::Status pwriteFull(int fd, const char* p, std::size_t n, std::int64_t off);

// Copies the data of one regular file into a temporary in its folder, then
// puts it in place under its name with its mode and time. A small file is
// read whole (holes as zeros) and written with one write; a larger one has
// its mapped runs written at their offsets and is then sized, so holes and
// unwritten runs stay holes and nothing is read past what the extents hold.
// The byte count, or the error; whatever stood under the name before stays
// as it was unless the copy is whole, and the temporary goes.
sys::Result<std::int64_t> copyFile(const ext4ro::Reader& rd, std::int64_t fsBlock, int dirfd, const std::string& name,
                                   mode_t mode, std::int64_t mtime, std::vector<char>& buf, const Runs& runs,
                                   const std::stop_token& stop);

// The folder name in dirfd (the folder at path, named in errors), made when
// absent (mode 0700 until its contents are in) and reused when it is a real
// folder: then made private the same way, and cleared of the temporaries a
// run that was killed left in it. A symlink in its place is replaced; an
// invalid descriptor when anything else stands there.
sys::Result<sys::Fd> openDir(int dirfd, const std::string& name, const std::string& path, Runs& runs);

// Writes text as the file name in dirfd, mode `mode`, through a temporary
// as every file.
sys::Status writeSymlinkFile(int dirfd, const std::string& name, const std::string& text, mode_t mode,
                             const Runs& runs);

// The process's file-creation mask: as the system states it where it does
// (Linux), else read by setting it and back, through the strictest mask, so
// that whatever another thread creates meanwhile comes out more private,
// never less.
mode_t fileCreationMask();

}  // namespace vorn::exports::extracting
