// Copying the files of a volume's ext4 filesystem into a folder, read straight
// from an image file or from the block device over an export: nothing is
// mounted and nothing is staged.
//
//   auto r = exports::Extract(source, size, "/restore/here", progress, log);
//
// Directories, regular files and symlinks come out depth first, each entry of
// a directory in on-disk order; a file that cannot be read is reported in
// `Skipped` and the rest still comes out. The destination is walked through
// open folder descriptors without following any link, so nothing the
// filesystem holds can make the extraction write outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/internal/ext4ro/ext4ro.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

struct ExtractReport {
  std::string Dest;
  std::int64_t Files = 0;
  std::int64_t Dirs = 0;      // created below the destination
  std::int64_t Symlinks = 0;  // restored, ".symlink" files included
  std::int64_t Bytes = 0;
  std::vector<std::string> Skipped;  // "/path: reason"
  // The filesystem's journal, when its superblock said it needs recovery:
  // replayed (how many transactions), or why not. In the JSON form as
  // "journal" only then.
  ext4ro::JournalReplay Journal;
  // The files a crash left half-way (the orphan list), finished after the
  // journal as the kernel's recovery finishes them, and what of the list
  // could not be followed. In the JSON form as "orphans" only when there
  // were any.
  ext4ro::OrphanCleanup Orphans;
  // Of the skipped entries, those that could not be extracted (unreadable,
  // damaged, not writable here), and the first of them as it stands in
  // Skipped; the others are entries of no kind to extract (a fifo, a
  // device, a socket). Not part of the JSON form.
  std::int64_t Failed = 0;
  std::int64_t FailedFiles = 0;  // of Failed, the files and symlinks
  std::string FirstFailed;
  // Folders that were there before the run, whose mode or time differ from
  // the volume's: they keep their own ("/path: kept its mode 0700 and time
  // <moment> (the volume's: 0755, <moment>)"). Not part of the JSON form.
  std::vector<std::string> Kept;
  // Files under the names of an extraction's lock files and temporaries
  // that are not what a killed run left, so they stay: "<path>: named like
  // what vorn leaves behind, but ...; left as it is". Not part of the JSON
  // form.
  std::vector<std::string> LeftAlone;
};

// Whether everything that could be extracted was: the error
// "<n> files could not be extracted: <dest> is incomplete, first: <path>: <reason>"
// when any entry failed ("<n> entries" when any of them is not a file or a
// symlink: a folder, a folder's records, an entry of no readable kind).
// Skipped entries of no kind to extract are no failure. A journal that
// needed recovery and could not be replayed is one (JournalNotReplayed), and
// so is an orphan list that could not be followed (OrphansDamaged).
sys::Status Incomplete(const ExtractReport& r);

// The words of a journal that was not replayed (problem: why):
// "the journal was not replayed: <problem>; the volume's last changes may be
// missing or mixed with older data".
std::string JournalNotReplayed(const std::string& problem);

// The words of an orphan list that could not be followed, the first of its
// damage named: "the orphan list is damaged (<n> findings, first: <damage>);
// files it did not reach may be listed as damaged or hold blocks a crash left".
std::string OrphansDamaged(const ext4ro::OrphanCleanup& o);

// {"dest", "files", "dirs", "symlinks", "bytes", "skipped" (when any),
// "journal" (when it needed recovery: {"replayed", "transactions", "problem"}),
// "orphans" (when there were any: {"truncated", "deleted", "damage" (when
// any), "problem" (when left as it stands)})}.
nlohmann::ordered_json toJSON(const ExtractReport& r);

using ExtractProgress = std::function<void(std::int64_t files, std::int64_t bytes)>;
using ExtractLog = std::function<void(const std::string& message)>;
// Asked about every folder the walk enters below the destination, open as
// fd (st its status; path its path), before anything is made in it or
// removed from it: an error ends the extraction with that error.
using ExtractEnterCheck = std::function<sys::Status(int fd, const struct stat& st, const std::string& path)>;

// Extracts the filesystem on source (size bytes) into dest, created with its
// parents when absent. A journal that needs recovery is replayed in memory
// first (the source is never written); one that cannot be is logged
// (JournalNotReplayed), the files are read as their home blocks stand, and
// the report says so (Incomplete). The report holds the counts reached also when an
// error ends the extraction (failing to create a folder or a ".symlink"
// file, or to open the destination; "interrupted" once interrupt is
// requested). An entry that cannot be read or written does not end it: it
// is skipped and counted in Failed (see Incomplete). Damage the reader
// finds (a checksum that does not match, a record that does not fit) is
// such a failure, at the path of what it held.
//
// Nothing that the extraction did not make is destroyed or written
// through. Each file (and symlink) is written under a temporary name in its
// folder and renamed over its own name only when whole, its mode and time
// set: a file of that name is replaced only by a complete copy, and a hard
// link in its place is replaced, not written through; a temporary never
// outlives a failure or an interruption, and one that a killed run left is
// removed by the next run into the same folder, while those of a run still
// at work are left alone (each run holds a lock file in dest while it
// runs), as is anything else named like them (LeftAlone). A folder (empty
// or not), fifo, device or socket where a file or symlink goes, and a file
// (or fifo...) where a folder goes, are that entry's failures, left as they
// are.
//
// Nothing this run placed is placed over: a name the destination takes for
// one it already holds from this run (on a file system that folds case,
// "README" after "Readme"; a symlink's ".symlink" file and a file of that
// name) is that entry's failure, "<path>: the destination already holds
// <other path> under this name (names differing only in case?)", and the
// first stays. Files and symlinks are placed in the walk's order; a folder
// is made when the walk meets it, so it stays where a file or symlink met
// before it in the same folder was still being copied.
//
// A symlink whose target reads short, empty or with a NUL, and a name for
// an inode with no links or a deletion time, are that entry's failures too:
// nothing is made of them.
//
// Modes are the volume's, less the file-creation mask: a file's with the
// owner's write bit and without set-id and sticky bits (0644 for a mode of
// 0), a folder's with the owner's full access. A folder this run makes is
// 0700 while its contents go in; its mode and time are set once they are.
// A folder that was there keeps its mode and owner, and gets its times back
// once its contents are in (noted in Kept where they differ from the volume's).
struct ExtractResult {
  ExtractReport report;
  sys::Status status;
};
ExtractResult Extract(const ext4ro::Source& source, std::int64_t size, const std::string& dest,
                      const ExtractProgress& progress = {}, const ExtractLog& log = {},
                      std::stop_token interrupt = {});

// The same into the folder open as destFd (named dest in the report and in
// messages), which the caller made and checked: everything is made beneath
// that descriptor, never by dest's name, so what was checked is what is
// written into, whatever another process renames meanwhile.
//
// One run at a time into one folder: a run holds the folder locked (flock)
// while it runs; another waits for it, logging "another run is extracting
// into <dest>; waiting for it to end (at most Ns)", for at most
// waitForOther, then ends with "another run is extracting into <dest> and
// did not end within Ns; run again once it has, or extract into another
// folder". A run that is killed, or stopped (interrupt) before it could
// finish the folders it made, leaves the record of those (still private,
// at the run's time); the next run into the folder finishes them as its
// own, with the volume's mode and times. A record stays until every folder
// in it is finished: a run of another volume into the folder leaves it.
inline constexpr std::chrono::milliseconds kWaitForOtherRun{60'000};
ExtractResult Extract(const ext4ro::Source& source, std::int64_t size, int destFd, const std::string& dest,
                      const ExtractProgress& progress = {}, const ExtractLog& log = {},
                      std::stop_token interrupt = {}, std::chrono::milliseconds waitForOther = kWaitForOtherRun,
                      const ExtractEnterCheck& enterCheck = {});
// The same from the filesystem OpenFilesystem gave (its source outliving
// it): it is not opened, nor its journal replayed, a second time.
ExtractResult Extract(const ext4ro::FS& fs, int destFd, const std::string& dest, const ExtractProgress& progress = {},
                      const ExtractLog& log = {}, std::stop_token interrupt = {},
                      std::chrono::milliseconds waitForOther = kWaitForOtherRun,
                      const ExtractEnterCheck& enterCheck = {});

// The filesystem on source that Extract reads (its journal replayed), or
// the error Extract gives when there is none ("the image does not hold a
// readable ext4 filesystem: ..."). Callers that make the destination
// themselves open it first, so that nothing is made for an image that
// holds none, and hand it to Extract.
sys::Result<ext4ro::FS> OpenFilesystem(const ext4ro::Source& source, std::int64_t size);

// Whether the folder dest (or, while it is not there, the nearest folder
// above it) lies on what the image open as imageFd holds: the image is the
// disk that file system is on, or the file that the loop device mounted
// there reads (the image's own live mount). Extracting there would write
// into what is being read, one level deeper each run. sysRoot is where the
// kernel lists its devices.
bool DestOnImage(int imageFd, const std::string& dest, const std::string& sysRoot = "/sys");
// The same for the folder open as destFd.
bool DestOnImage(int imageFd, int destFd, const std::string& sysRoot = "/sys");

}  // namespace vorn::exports
