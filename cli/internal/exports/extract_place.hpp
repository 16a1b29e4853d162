// Placing what an extraction makes in the destination (internal to
// extraction): a file's data into a temporary beside its name, then into
// place whole; folders made or reused; a symlink's text as a file where no
// symlink can be made. Nothing that was not made here is written through,
// and nothing this run placed is placed over.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <utility>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/internal/exports/extract.hpp"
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

// What this run placed in one destination folder (files, symlinks, folders
// made or entered), each known by what it is (device and inode) with the
// name of the volume's entry it holds. A name the folder takes for one of
// them (on a file system that folds case, "README" for "Readme") is never
// placed over: that entry is listed instead, the first kept. Only the
// walking thread uses it.
class Claims {
 public:
  // The volume's entry (its name in its directory) that this run placed as
  // st (found in the folder dirfd), when the name it placed it under still
  // names it; empty when none.
  // (A number whose file went, replaced by another run or by the user, may
  // come back for another file: then it is no longer this run's.)
  std::string holder(int dirfd, const struct stat& st);
  // What was placed as name, for the volume's entry `entry` (a symlink
  // saved as "X.symlink" is the entry "X").
  void claim(dev_t dev, ino_t ino, const std::string& name, const std::string& entry);

 private:
  struct Placed {
    std::string name, entry;
  };
  std::map<std::pair<dev_t, ino_t>, Placed> entries_;
};

// The cause of a name taken by what this run placed (`entry`, the volume's
// name of what holds it, in the same folder), and the reason for the entry
// at the volume's path rel that meets it: "the destination already holds
// <other path> under this name (names differing only in case?)".
struct NameTaken : sys::Cause {
  std::string entry;
};
sys::Error nameTaken(const std::string& entry);
std::string takenReason(const std::string& rel, const std::string& entry);

// Whether the volume's file or symlink may take `name` in the folder dirfd:
// a file or a symlink that was there before the run is replaced; what this
// run placed there (claims) is kept, the NameTaken error; a folder, a fifo,
// a device or a socket is this entry's failure and is left as it is
// (nothing the extraction did not make is removed, and nothing is opened
// that could wait for a reader forever).
sys::Status mayReplace(int dirfd, const std::string& name, Claims& claims);

// Something made under a temporary name of this run in the folder dirfd:
// a file created exclusively (never through a symlink), private until
// placed, or a symlink. Removed unless placed.
class TempFile {
 public:
  static sys::Result<TempFile> create(int dirfd, const Runs& runs);
  // A symlink to target; the error carries the system's errno
  // ("make the symlink: ...").
  static sys::Result<TempFile> symlink(int dirfd, const Runs& runs, const std::string& target);
  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile();
  int fd() const { return fd_.get(); }

  // Gives the file its mode and times (none when mtime is negative) and
  // closes it; it waits under its temporary name to be placed.
  sys::Status seal(mode_t mode, std::int64_t mtime);

  // Renames it to name without replacing anything this run placed (claims,
  // where it is then claimed for the volume's entry `entry`): a name taken by
  // one of those is the NameTaken error, and this stays unplaced; a folder,
  // fifo, device or socket there is the error mayReplace gives; a file or
  // symlink that was there before the run is replaced.
  sys::Status place(const std::string& name, Claims& claims, const std::string& entry);

 private:
  void discard();
  int dirfd_ = -1;
  std::string name_;
  sys::Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

sys::Status pwriteFull(int fd, const char* p, std::size_t n, std::int64_t off);

// Copies the data of one regular file into a temporary in its folder with
// its mode and time, sealed and left in out to be placed under name. A
// small file is read whole (holes as zeros) and written with one write; a
// larger one has its mapped runs written at their offsets and is then
// sized, so holes and unwritten runs stay holes and nothing is read past
// what the extents hold. The byte count, or the error (the temporary then
// goes); whatever stands under the name stays as it was until it is placed.
sys::Result<std::int64_t> copyFile(const ext4ro::Reader& rd, std::int64_t fsBlock, int dirfd, mode_t mode, std::int64_t mtime, std::vector<char>& buf, const Runs& runs,
                                   const std::stop_token& stop, TempFile& out);

// A folder opened for the walk (openDir).
struct OpenedDir {
  sys::Fd fd;           // invalid when something that is no folder stands there (left as it is)
  bool made = false;    // made by this run
  std::string takenBy;  // set (the volume's name) when what stands there is something this run placed
  struct stat before {};  // the folder as it was found (one not made here keeps its mode and times)
};

// The folder name in dirfd (the folder at path, named in errors), made when
// absent (mode 0700 until its contents are in) and reused when it is a real
// folder, left as it is but cleared of the temporaries a run that was
// killed left in it; one that a killed run made and did not finish counts
// as made here (made), to be finished as this run's own. Anything else
// under that name is neither entered nor replaced: what this run placed
// there (claims) is named in takenBy; a file, a symlink (even one to a
// folder) or a fifo of the user's is left as it is.
// An existing folder (and one made here) is put to check first, when given.
sys::Result<OpenedDir> openDir(int dirfd, const std::string& name, const std::string& path, Runs& runs,
                               Claims& claims, const ExtractEnterCheck& check = {});

// The text of a symlink as a file name in dirfd, mode `mode`, in a sealed
// temporary to be placed as every file; a folder (or fifo...) at name is
// the error mayReplace gives, what this run placed there NameTaken.
sys::Result<TempFile> symlinkFile(int dirfd, const std::string& name, const std::string& text, mode_t mode,
                                  const Runs& runs, Claims& claims);

// The process's file-creation mask: as the system states it where it does
// (Linux), else read by setting it and back, through the strictest mask, so
// that whatever another thread creates meanwhile comes out more private,
// never less.
mode_t fileCreationMask();

}  // namespace vorn::exports::extracting
