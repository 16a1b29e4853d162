// An opened export as the volume it copies: the whole volume written as one
// raw disk image file.
//
//   auto report = WriteImage(bundle, decoder, "backups.img", false, progress);
//
// Blocks the export does not hold (never stored, or in a part that was not
// given) read as zeros in the image, as they do through the block device
// (device.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/exports/decode.hpp"
#include "cli/internal/sys/error.hpp"
#include "cli/internal/sys/fd.hpp"

namespace vorn::exports {

// Blocks read and decoded at once while an image is written.
inline constexpr int kImageWorkers = 4;

struct ImageReport {
  std::string image;                        // the image path
  std::int64_t size_bytes = 0;              // the image size
  std::int64_t blocks_written = 0;
  std::int64_t zero_blocks = 0;
  std::vector<std::int64_t> missing_parts;  // omitted when empty
  std::string key_fingerprint;              // omitted when empty
};

// (blocks done, blocks in the bundle). Called from one thread at a time, with
// the done count rising by one each call.
using ImageProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// How an image write spreads its work: `workers` threads read and decode
// blocks into a ring of `chunks` buffers, each gathering the blocks of about
// `chunkBytes` of volume; the calling thread writes each buffer's runs in
// ascending order as soon as its blocks are in. Tests shrink it to cross
// every boundary with a few blocks.
struct ImageWriterShape {
  int workers = kImageWorkers;
  std::int64_t chunkBytes = std::int64_t{8} << 20;
  std::size_t chunks = 4;
  // A disk's gaps are zeroed by the disk itself where it can (BLKZEROOUT);
  // tests turn that off to have them written.
  bool zeroOffload = true;
  // Tests: a regular file written as a disk is (nothing truncated, every
  // byte of the image written, zeros included).
  bool inPlace = false;
};

// Whether a disk of diskBytes, named `what` in the error, holds an image of
// imageBytes: "<what> holds N bytes; the image needs M".
sys::Status diskHoldsImage(const std::string& what, std::int64_t diskBytes, std::int64_t imageBytes);

// Writes the volume of the export as a raw image at `path`.
//
// Refuses, writing nothing, when parts are missing and !allowMissing:
//   "part(s) [2 3] of this export were not given; the image would have holes
//    where their blocks belong (--allow-missing to write it anyway)"
// and when the parts' manifests and indexes are not what their checksum lists
// say, disagree, or list other block counts than the manifest (Bundle::CheckParts).
// The file is created with mode 0600, or truncated and set to 0600 when it
// exists, before any block is written (with `fresh` it must not exist: it is
// created anew, never through a symlink, and removed again unless written
// whole); anything else (a fifo, a character device) is refused without
// waiting on it. The file is sized to the volume size up front so that
// whatever is not written reads as zero (and stays a hole where the file
// system allows).
//
// A disk (block device) is written in place instead: opened by us alone
// (sys::openDiskExclusive, unless `into` is given, which the caller opened
// so), so a mounted disk is refused; never truncated; it must hold the
// image (diskHoldsImage); every byte of the image
// is written, the ranges no block fills set to zero as the writing passes
// them; what lies past the image on the disk is left as it was. Blocks are read and decoded by kImageWorkers threads
// at once and written from one thread in ascending order, neighbours
// gathered into one large write (long aligned runs go past the page cache
// where the file system allows it, the rest is flushed behind the writer as
// it goes); all-zero blocks are counted and skipped, and
// within a written block every all-zero page of the file system is skipped
// too, so the image is as sparse as the volume; a block that runs past the
// volume size is cut there; a block that starts past it is an error (such an
// export is refused by CheckParts first). The first failing block (lowest number) ends the
// write with its error; the blocks before it are written and stay. Last, the
// file is flushed to stable storage: when only that fails, the error is
// returned and *flushed (when given) still receives the report.
//
// With `into` (a descriptor of the file at path, opened by the caller, who
// keeps it open) that file is written, nothing opened by name: a regular
// file is emptied (after the checks above, so a refused write leaves it as
// it was) and sized as a file opened by name is.
// The cause WriteImage attaches to a failure that came once it had begun
// to change the target (emptied a file given open, sized or written it):
// the target then holds part of the image at most.
struct ImageChanged : sys::Cause {};

sys::Result<ImageReport> WriteImage(const Bundle& b, const Decoder& d, const std::string& path, bool allowMissing,
                                    const ImageProgress& progress = {}, ImageReport* flushed = nullptr,
                                    const ImageWriterShape& shape = {}, bool fresh = false, int into = -1);

// The image being written for `out`, under a name of its own beside it:
// out + ".partial-" and 12 random letters and digits, created exclusively
// (never through a symlink, never a file that stood there), mode 0600, and
// locked from its creation until it takes out's name or is removed. So a
// file of anyone else's (another program's "out.partial" download, a
// partial image another run is writing) is never touched. Partial images
// of `out` that a killed run left are removed first: exactly what a run
// makes (a regular file of this user's, mode 0600, one link) and held by no
// one (judgeLeftover). Anything else under such a name stays, and is named
// in leftAlone (leftover.hpp's line), when given.
//
// Made beneath the folder open as dirfd, as `name` there, when given: the
// image is created, written and put in place beneath that descriptor, never
// by out's path, so it lands in the folder that was checked whatever
// another process renames meanwhile.
class PartialImage {
 public:
  static sys::Result<PartialImage> create(const std::string& out, std::vector<std::string>* leftAlone = nullptr);
  static sys::Result<PartialImage> create(int dirfd, const std::string& name, const std::string& out,
                                          std::vector<std::string>* leftAlone = nullptr);
  PartialImage(PartialImage&& o) noexcept;
  PartialImage& operator=(PartialImage&&) = delete;
  ~PartialImage();  // removes the file unless it was placed

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Renames it over its name in its folder (out, as errors name it), then
  // syncs the folder; the lock is held until it has.
  sys::Status place(const std::string& out);

 private:
  PartialImage() = default;
  std::string path_;  // as out names it, for messages
  sys::Fd dir_;       // the folder it is made in
  std::string name_;  // out's name there
  std::string temp_;  // its own name there
  int fd_ = -1;
  bool placed_ = false;
};

}  // namespace vorn::exports
