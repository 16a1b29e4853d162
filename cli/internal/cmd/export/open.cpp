// vorn export open: the volume's raw disk image, written from the export and
// decrypted with the key; with --vhd also a fixed VHD disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/export/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/exports/image.hpp"
#include "cli/internal/exports/overlap.hpp"
#include "cli/internal/exports/readme.hpp"
#include "cli/internal/exports/vhd.hpp"
#include "cli/internal/sys/disk.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/folder.hpp"

namespace vorn::cmd {

namespace {

struct OpenFlags {
  std::string key;
  std::string saltPrefix;
  std::string out;
  bool allowMissing = false;
  bool vhd = false;
};

// A disk that reads from a part (a loop device set up over a part's zip
// file, or over a file inside a part) would write the image over the
// export. Where the system does not say what the disk reads from, that is
// said and the disk is taken as the device it is.
sys::Status refuseBacking(const exports::Bundle& b, std::FILE* err, int fd, const std::string& out) {
  auto backing = sys::diskBacking(fd, out);
  if (!backing) {
    std::fprintf(err, "vorn: %s; it was checked only as the device it is\n", backing.error().text().c_str());
    return {};
  }
  // Each file also by what it is: a hard link to a part's file, wherever it lies, is that file.
  const auto parts = exports::PartFiles::of(b, true);
  for (const auto& file : *backing) {
    auto at = exports::OverlapWithParts(b, file.dev, file.ino, file.path);
    if (at.how == exports::Overlap::None) {
      at = parts.at(file.dev, file.ino);
      if (at.how == exports::Overlap::Inside)
        return sys::fail(usage(fmt::format("--out {} reads from {}, a file of {}, a part of the export; write the image "
                                           "elsewhere",
                                           out, file.path, at.part->Dir)));
    }
    if (at.how == exports::Overlap::None || at.how == exports::Overlap::Holds) continue;
    if (at.how == exports::Overlap::Is)
      return sys::fail(usage(fmt::format("--out {} reads from {}, a part of the export; write the image elsewhere", out,
                                         at.part->Dir)));
    return sys::fail(usage(fmt::format("--out {} reads from {}, inside {}, a part of the export; write the image elsewhere",
                                       out, file.path, at.part->Dir)));
  }
  return {};
}

// --out as it stands, opened to be written in place: a file with more than
// one name (so that every name holds the image, as cp and dd give it), or a
// file the user may write in a folder they may not (so no image can be made
// beside it). What is opened is checked, not the name: the regular file
// looked at before (seen), not a file of the export. WriteImage makes it
// private (mode 0600) and empties it once the export has passed its checks.
sys::Result<sys::Fd> openExistingInPlace(const exports::Bundle& b, int dirfd, const std::string& base,
                                         const std::string& out, const struct stat& seen) {
  sys::Fd fd(::openat(dirfd, base.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return sys::fail(sys::errnoError("open " + out, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + out, errno));
  if (!S_ISREG(st.st_mode)) return sys::fail(usage(fmt::format("--out {} is not a regular file or a disk", out)));
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
    return sys::fail(fmt::format("--out {} was replaced by another file while it was being opened; run again", out));
  if (exports::OverlapWithParts(b, st.st_dev, st.st_ino, out).how != exports::Overlap::None ||
      exports::PartFiles::of(b, true).at(st.st_dev, st.st_ino).how != exports::Overlap::None)
    return sys::fail(usage(fmt::format("--out {} is a file of the export itself; write the image elsewhere", out)));
  return fd;
}

// --out's folder, opened, and the name in it of the file the image goes to:
// a symbolic link at --out is followed, link by link, to the file it names
// (as opening --out would), and that file is then what is checked,
// replaced or written; the link stays as it is. A link that names nothing
// is followed too: the image is made under the name it gives, as opening
// --out to write would create it.
struct OutFile {
  sys::Fd dir;
  std::string dirName;  // as the paths name it
  std::string base;     // the name in dir
  std::string path;     // dirName and base, for messages
};

sys::Result<OutFile> followOut(const std::string& out) {
  std::string path = out;
  // As many links as the system follows in one path before it gives up.
  constexpr int kMaxLinks = 40;
  for (int links = 0;; links++) {
    OutFile at;
    at.path = path;
    at.dirName = sys::parentDir(path);
    at.base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (at.base.empty() || at.base == "." || at.base == "..")
      return sys::fail(usage(fmt::format("--out {} is not a regular file or a disk", out)));
    at.dir = sys::Fd(::open(at.dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.dir) return sys::fail(sys::errnoError("open " + at.dirName, errno));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(at.dir.get(), at.base.c_str(), target.data(), target.size());
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return at;  // not a link, or nothing there
    if (n < 0) return sys::fail(sys::errnoError("readlink " + path, errno));
    if (static_cast<std::size_t>(n) >= target.size() || n == 0)
      return sys::fail(sys::errnoError("readlink " + path, ENAMETOOLONG));
    if (links == kMaxLinks) return sys::fail(sys::errnoError("open " + out, ELOOP));
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? target : at.dirName + "/" + target;
  }
}

}  // namespace

std::unique_ptr<command::Command> newExportOpenCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "open <directory or zip>...";
  c->shortHelp = "Write the volume's raw disk image from the export, decrypted with your key";
  c->longHelp =
      "Decrypts every block and writes them at their offsets into one file: the\n"
      "volume's disk image. For an SMB or NFS volume that is the appliance's\n"
      "ext4 filesystem: mount it read-only on Linux (mount -o loop,ro), open\n"
      "it with 7-Zip on Windows or macOS, or skip the image and use vorn\n"
      "export extract. For an iSCSI volume the image holds whatever filesystem\n"
      "you put on the disk, and vorn prints how to attach it on your OS\n"
      "(--vhd adds the footer Windows Disk Management needs). The file is\n"
      "sparse where the volume was empty; it needs as much room as the\n"
      "volume's size. --out may also name a disk that is not mounted: the\n"
      "image is written over its start, the rest of the disk left as it was.";
  c->example =
      "  vorn export open /media/disc1 /media/disc2 --key ~/.vorn/vorn-backups.key --out backups.img\n"
      "  vorn export open ~/vorn-copy --key ~/.vorn/vorn-disk.key --out disk.vhd --vhd   # iSCSI, for Windows";
  c->args = command::minimumNArgs(1);
  auto f = std::make_shared<OpenFlags>();
  c->flags().addString("key", "", "", "key file: the volume's (default ~/.vorn/vorn-<volume>.key) or the export key", &f->key);
  c->flags().addString("salt-prefix", "", "",
                       "the prefix the key was salted with, when the export does not say (a copy of volume X: X/)",
                       &f->saltPrefix);
  c->flags().addString("out", "", "", "image file to write", &f->out);
  c->flags().addBool("allow-missing", "", false, "write the image even if some parts were not given", &f->allowMissing);
  c->flags().addBool("vhd", "", false, "append a fixed-VHD footer so Windows Disk Management can attach the image", &f->vhd);

  c->run = [&a, f](command::Command&, const command::Args& args) -> sys::Status {
    if (f->out.empty()) return sys::fail(usage("--out is required"));
    auto b = openBundle(args);
    if (!b) return sys::fail(b.error());
    exports::Manifest& m = b->manifest;
    // Refused before anything is written: a footer cannot describe a larger disk.
    if (f->vhd && m.blocks.size_bytes > exports::kMaxVHDSize)
      return sys::fail(usage(fmt::format("--vhd: a VHD holds at most {} bytes (2040 GiB); this volume is {} bytes",
                                         exports::kMaxVHDSize, m.blocks.size_bytes)));
    // Writing the image there would change the export before it is read
    // (asked of --out, and of the file a link there names).
    auto refuseIntoParts = [&](const std::string& path) -> sys::Status {
      auto at = exports::OverlapWithParts(*b, path);
      if (at.how == exports::Overlap::None) return {};
      struct stat st {};
      if (at.how == exports::Overlap::Is || (at.how == exports::Overlap::Inside && ::stat(path.c_str(), &st) == 0))
        return sys::fail(usage(fmt::format("--out {} is a file of the export itself; write the image elsewhere", f->out)));
      return sys::fail(usage(fmt::format("--out {} {} {}, a part of the export; write the image elsewhere", f->out,
                                         at.how == exports::Overlap::Inside ? "lies inside" : "holds", at.part->Dir)));
    };
    if (auto st = refuseIntoParts(f->out); !st) return st;

    // Nothing the parts say is used before it is checked, nor anything
    // written before then.
    if (auto st = b->CheckParts(); !st) return st;

    // The image is written under a name of its own beside --out
    // (exports::PartialImage: "<out>.partial-" and random letters, created
    // exclusively and locked until it is in place) and takes --out's place
    // only once it is whole (footer included): a run that fails or is
    // killed never leaves a full-size file that looks like an image, an
    // --out that was there stays until then, and no file this run did not
    // make is removed. A partial image a killed run left is removed by the
    // next. A fifo or a character device is refused before anything waits
    // on it.
    //
    // An --out that is a disk is written in place, checked before anything
    // is decoded: opened by us alone (a mounted disk, or one another program
    // holds, is refused), large enough for the image, and with --vhd
    // exactly the image and the footer, which a VHD reader looks for in the
    // disk's last 512 bytes.
    //
    // --out's folder is opened once and asked about as the descriptor it
    // is, and everything is made, written and renamed beneath it; a disk is
    // opened once too, and asked about as the device it is and as the
    // files it reads from (a loop device over a part). So what was checked
    // is what is written, whatever another process renames meanwhile.
    auto named = followOut(f->out);
    if (!named) return sys::fail(named.error());
    const sys::Fd& dir = named->dir;
    const std::string& base = named->base;
    const std::string& outPath = named->path;
    if (outPath != f->out)
      if (auto st = refuseIntoParts(outPath); !st) return st;
    if (auto at = exports::OverlapWithParts(*b, dir.get());
        at.how == exports::Overlap::Is || at.how == exports::Overlap::Inside)
      return sys::fail(usage(fmt::format("--out {} lies inside {}, a part of the export; write the image elsewhere",
                                         f->out, at.part->Dir)));
    struct stat outSt {};
    const bool exists = ::fstatat(dir.get(), base.c_str(), &outSt, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(outSt.st_mode) && !S_ISBLK(outSt.st_mode))
      return sys::fail(usage(fmt::format("--out {} is not a regular file or a disk", f->out)));
    if (exists && exports::OverlapWithParts(*b, outSt.st_dev, outSt.st_ino, f->out).how == exports::Overlap::Is)
      return sys::fail(usage(fmt::format("--out {} is a file of the export itself; write the image elsewhere", f->out)));
    const bool inPlace = exists && S_ISBLK(outSt.st_mode);
    const std::int64_t size = m.blocks.size_bytes;
    sys::Fd disk;
    std::int64_t diskBytes = 0;
    if (inPlace) {
      auto opened = sys::openDiskExclusive(dir.get(), base, f->out);
      if (!opened) {
        if (auto* e = opened.error().as<sys::Errno>(); e && e->code == EBUSY)
          return sys::fail(fmt::format("--out {} is in use (mounted, or held by another program): the image "
                                       "would be written over it; unmount it first",
                                       f->out));
        return sys::fail(opened.error());
      }
      disk = std::move(*opened);
      if (auto st = refuseBacking(*b, a.errOut, disk.get(), f->out); !st) return st;
      auto have = sys::diskSize(disk.get(), f->out);
      if (!have) return sys::fail(have.error());
      diskBytes = *have;
      if (auto st = exports::diskHoldsImage("--out " + f->out, diskBytes, size); !st) return st;
      if (f->vhd)
        if (auto st = exports::checkVHDDisk("--out " + f->out, size, diskBytes); !st) return st;
    }

    const output::Printer& p = *a.printer;
    auto d = decoderFor(p, *b, f->key, f->saltPrefix);
    if (!d) return sys::fail(d.error());

    // An --out with more than one name is opened and written in place
    // (emptied first), as opening it to write does: every name holds the
    // image. So is one that the user may write in a folder they may not: the
    // image cannot be made beside it. Either way it is not replaced whole,
    // and a run that fails leaves it holding what was written so far, which
    // the error says.
    std::optional<exports::PartialImage> partial;
    sys::Fd existing;
    if (!inPlace && exists && S_ISREG(outSt.st_mode) && outSt.st_nlink > 1) {
      auto opened = openExistingInPlace(*b, dir.get(), base, outPath, outSt);
      if (!opened) return sys::fail(opened.error());
      existing = std::move(*opened);
    } else if (!inPlace) {
      std::vector<std::string> leftAlone;
      auto made = exports::PartialImage::create(dir.get(), base, outPath, &leftAlone);
      printLeftAlone(a.errOut, leftAlone);
      if (made) {
        partial.emplace(std::move(*made));
      } else {
        const int why = sys::errnoOf(made.error());
        if (!exists || !S_ISREG(outSt.st_mode) || (why != EACCES && why != EPERM)) return sys::fail(made.error());
        auto opened = openExistingInPlace(*b, dir.get(), base, outPath, outSt);
        if (!opened) return sys::fail(opened.error());
        existing = std::move(*opened);
      }
    }
    const bool overFile = existing.valid();
    const std::string target = partial ? partial->path() : f->out;
    const int into = partial ? partial->fd() : overFile ? existing.get() : disk.get();

    // Written in place, a file (or a disk) holds only part of the image
    // when the write fails once it has changed it.
    auto failed = [&](const sys::Error& e) -> sys::Status {
      if (!inPlace && !overFile) return sys::fail(e);
      return sys::fail(e.wrap(fmt::format("{} is incomplete (written in place, it holds only part of the image)", f->out)));
    };
    ProgressReporter progress(a.errOut);
    progress.start();
    auto r = exports::WriteImage(
        *b, *d, target, f->allowMissing,
        [&](std::int64_t done, std::int64_t total) {
          progress.tick([&] { return fmt::format("  {} / {} blocks", done, total); });
        },
        nullptr, {}, false, into);
    if (!r) {
      // Refused before anything was changed: it stands as it was.
      if (!r.error().is<exports::ImageChanged>()) return sys::fail(r.error());
      return failed(r.error());  // the partial image goes with `partial`
    }
    r->image = f->out;
    // A VHD is whole sectors: a volume that ends inside one is written
    // rounded up, and the line says so.
    std::int64_t written = r->size_bytes;
    if (f->vhd) {
      auto padded = inPlace ? exports::EndDiskWithVHDFooter(disk.get(), f->out, size, diskBytes)
                            : exports::AppendVHDFooter(into, target);
      if (!padded) return failed(padded.error());
      written = *padded;
    }
    if (inPlace || overFile) {
      // On the disk (or in the file) before the line says so.
      if (::fsync(into) != 0) return failed(sys::errnoError("sync " + f->out, errno));
    } else {
      // The image, footer included, on disk before it takes --out's name,
      // and that name on disk (the folder synced by place) before the line says so.
      if (::fsync(partial->fd()) != 0) return sys::fail(sys::errnoError("sync " + target, errno));
      if (auto st = partial->place(outPath); !st) return st;
    }

    std::string line = fmt::format("{}: {} bytes", r->image, written);
    if (written != r->size_bytes)
      line += fmt::format(" (the volume's {} rounded up to whole 512-byte sectors)", r->size_bytes);
    line += fmt::format(", {} blocks written, {} were zero", r->blocks_written, r->zero_blocks);
    if (f->vhd) line += " (fixed VHD footer added)";
    if (inPlace && !f->vhd && diskBytes > written)
      line += fmt::format(" (the disk holds {} bytes; those past the image were left as they were)", diskBytes);
    if (!r->missing_parts.empty())
      line += fmt::format("; parts {} were NOT given, their blocks are holes", partList(r->missing_parts));
    if (auto st = p.Done(imageReportJSON(*r), "{}", line); !st) return st;
    if (m.volume.presentation_type == "iscsi")
      p.Notice(
          "this was an iSCSI disk; the filesystem on it is the one you formatted it with. To attach the image:\n{}",
          exports::MountInstructions(f->out, f->vhd));
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
