// The names an extraction gives what it makes beside the user's files, and
// what it knows of other runs into the same folder (internal to extraction).
//
// Every file and symlink is first made under a temporary name in its folder
// and renamed over its own name only once it is whole, its mode and times
// set: a name that was there is replaced only by a complete copy, and a hard
// link is replaced, never written through. A temporary is removed on any
// failure and on an interruption.
//
// Temporaries are named after the run that makes them: kTempPrefix, the
// run's id (kIdLetters random letters and digits), a "-" and kIdLetters
// more. The run holds an exclusive lock on a file of its own in the
// destination folder (the prefix, its id and ".lock") from before its first
// temporary is made until after its last is gone. So a run that finds
// another's temporaries knows whether their maker is alive: one whose lock
// file is there and held is, and its temporaries are left alone; one whose
// lock file is there, free and exactly what a run makes (judgeLeftover: an
// empty regular file of this user's, mode 0600, one link) was killed, and
// its temporaries are removed (its lock file too, once the whole tree was
// walked); without such a lock file nothing is known and nothing is
// touched. Whatever stays under a name of ours is named (leftAlone).
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include <compare>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/exports/leftover.hpp"
#include "cli/internal/sys/fd.hpp"

namespace vorn::exports::extracting {

inline constexpr std::string_view kTempPrefix = ".vorn-extract-";
inline constexpr std::size_t kIdLetters = 12;
inline constexpr std::string_view kLockSuffix = ".lock";
// Beside its lock, a run keeps the record of the folders it made and has
// not finished (their mode and times not yet the volume's): one line a
// folder made, "+" and the folder's key, and one a folder finished, "-" and
// the same. A key names the folder by what stays the same when its file
// system is mounted again, under another device number (a disk plugged in
// again, an image attached again): the file system's id (fsIdOf), the
// inode number, and what tells apart the folders that number is given to
// in turn: the birth time, "<fs> <inode> <birth seconds> <birth
// nanoseconds>", where the file system tells it, else the inode's
// generation, "<fs> <inode> g<generation>" (as ext4 with small inodes,
// which keep no birth, tells it). Records of earlier runs name the file
// system by the device number alone ("<device> <inode> ..."): those are
// still read, matched against the device number the folder has now.
// A later run that finds the run killed (or stopped before it could finish
// them) takes those folders for its own, so they end with the volume's mode
// and times, not as the user's: a folder of that key, so a folder made
// since under a number used again is not taken. Where the file system tells
// neither birth nor generation, nothing is recorded of a folder. A run's
// record (and its lock file) stay until every folder in it is finished, by
// that run or by a later one.
inline constexpr std::string_view kRecordSuffix = ".dirs";

// The id of the run that made the temporary `name`; empty when it is none.
std::string_view tempRun(std::string_view name);
// The id of the run whose lock file is `name`; empty when it is none.
std::string_view lockRun(std::string_view name);
// The lock file of the run `run`.
std::string lockName(std::string_view run);
// The record of the folders the run `run` made and has not finished.
std::string recordName(std::string_view run);

// This run's lock in the destination folder, and what it learnt of other
// runs whose temporaries it met. Only the walking thread asks about others;
// the id is read by the copiers too.
class Runs {
 public:
  // Takes the lock in the folder top. Where no file can be made there (a
  // folder not writable, whose subfolders may be), the run goes on without
  // one: its temporaries are then left alone by the others too. say, when
  // given, is told of each killed run's record found ("<path>: the record
  // of a run into this folder that did not finish (killed or stopped);
  // this run finishes the folders it left that this run meets") and, at release, of one that stays.
  explicit Runs(int top, std::function<void(const std::string&)> say = {});
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  // Removes this run's lock file, and with walkedAll (every folder of the
  // tree was entered, so every temporary of a killed run met) the lock
  // files of the killed runs met. Call once no temporary of this run is left.
  void release(bool walkedAll);

  // A new temporary's name.
  std::string tempName() const;

  // Removes what killed runs left in the folder dirfd (at path): their
  // temporaries, and nothing else (only ours, the user's; a regular file
  // with one link or a symlink, never followed). In the destination folder
  // itself (isTop), the lock files of killed runs are learnt too. The lock
  // files and temporaries found there that stay (another run's at work, or
  // not known to be ours) are noted in leftAlone.
  void removeStale(int dirfd, const std::string& path, bool isTop = false);

  // "<path>: named like what vorn leaves behind, ...; left as it is" for
  // each file under a name of ours that removeStale met and left.
  const std::vector<std::string>& leftAlone() const { return leftAlone_; }

  // This run made the folder open as fd (st its status) or took it over,
  // and has finished it: noted in its record.
  void made(int fd, const struct stat& st);
  void finished(int fd, const struct stat& st);
  // Whether the folder open as fd is one a killed run made and did not
  // finish (as the records of the killed runs met so far say).
  bool leftUnfinished(int fd, const struct stat& st) const;

  // A folder as a record names it: its file system (fsIdOf, or "d" and the
  // device number), inode number and either its birth time or (where no
  // birth is told) the inode's generation.
  struct DirKey {
    std::string fs;
    std::uint64_t ino = 0;
    bool born = true;  // else bornSec holds the generation
    std::int64_t bornSec = 0, bornNsec = 0;
    auto operator<=>(const DirKey&) const = default;
  };
  // The folder open as fd (st its status) on the file system of id fs;
  // nothing where neither birth nor generation is known.
  static std::optional<DirKey> keyOf(int fd, const struct stat& st, std::string fs);
  // A record's line as this run writes it ("+" or "-" then the key), and
  // as any run wrote it; nothing for a line that names no folder.
  static std::string recordLine(char what, const DirKey& key);
  static std::optional<std::pair<char, DirKey>> parseRecordLine(std::string_view line);

  // The id of the file system that holds fd, as it stays when that is
  // mounted again: "u" and its UUID in hexadecimal where the system tells
  // one, else "f" and the id statfs gives, else "d" and the device number.
  static std::string fsIdOf(int fd, dev_t dev);

 private:
  // keyOf, with the id of each file system asked once.
  std::optional<DirKey> keyHere(int fd, const struct stat& st) const;
  void note(char what, const DirKey& key);
  // The killed runs' unfinished folders that have the folder of key k: by
  // its file system's id, or by its device number as older records name it.
  std::map<DirKey, std::vector<std::string>>::const_iterator killedDir(const DirKey& k, dev_t dev) const;
  // Reads the record of the killed run `id` into killedDirs_; whether there
  // was one.
  bool readRecord(std::string_view id);

  // What the run `id` is: Ours when it was killed (its lock file is here,
  // free, and what a run makes); its lock is then held by this run (no
  // other run takes it for alive and dead at once) until release.
  Leftover over(std::string_view id);
  void removeIfSame(const std::string& name, int fd) const;
  void removeRecord(std::string_view id) const;

  struct Asked {
    sys::Fd lock;  // held when the run was killed
    Leftover verdict = Leftover::NotOurs;
  };

  sys::Fd top_;  // the destination folder
  std::string id_;
  sys::Fd own_;
  sys::Fd record_;  // this run's record, open for appending
  std::map<DirKey, std::vector<std::string>> killedDirs_;  // killed runs' folders not finished, and whose
  std::map<std::string, std::size_t> killedLeft_;          // of each killed run, its folders not finished
  std::set<DirKey> unfinished_;                            // this run's folders not finished
  std::map<std::string, Asked> over_;  // runs asked about
  mutable std::mutex fsIdsMu_;
  mutable std::map<dev_t, std::string> fsIds_;  // fsIdOf, by device, for this run
  std::vector<std::string> leftAlone_;
  std::function<void(const std::string&)> say_;
  std::string topPath_;  // the destination's path, as removeStale was told it
};

}  // namespace vorn::exports::extracting
