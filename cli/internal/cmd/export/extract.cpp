// vorn export extract: the files of the volume's ext4 filesystem copied into
// a folder, read straight from the export (decrypted block by block) or from
// an image that `vorn export open` wrote.
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <stop_token>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/text/quote.hpp"
#include "cli/internal/cmd/export/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/exports/device.hpp"
#include "cli/internal/exports/extract.hpp"
#include "cli/internal/exports/overlap.hpp"
#include "cli/internal/exports/readme.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/signals.hpp"

namespace vorn::cmd {

namespace {

struct ExtractFlags {
  std::string key;
  std::string saltPrefix;
  std::string to;
  std::string image;
  bool allowMissing = false;
};

// The refusal of a --to that meets a part: one that is a part or lies inside
// one, and with `holding` one that holds a part too.
sys::Status refuseOverlap(const exports::Overlap& at, const std::string& to, bool holding) {
  if (at.how == exports::Overlap::None || (!holding && at.how == exports::Overlap::Holds)) return {};
  const char* how = at.how == exports::Overlap::Is ? "is" : at.how == exports::Overlap::Inside ? "lies inside" : "holds";
  return sys::fail(usage(
      fmt::format("--to {} {} {}, a part of the export; extract into a folder outside the export", to, how, at.part->Dir)));
}

// The same for the folder open as dirfd: a folder something is made in
// (holding a part is no matter there), or the destination itself (`last`).
sys::Status refusePart(const exports::Bundle& b, int dirfd, const std::string& to, bool last) {
  return refuseOverlap(exports::OverlapWithParts(b, dirfd), to, last);
}

// The refusal of a folder below --to (at path) that is a part, lies inside
// one or holds one, known by what it is.
sys::Status refusePartFolder(const exports::PartFiles& parts, const struct stat& st, const std::string& to,
                             const std::string& path) {
  const auto at = parts.at(st.st_dev, st.st_ino);
  if (at.how == exports::Overlap::None) return {};
  const char* how = at.how == exports::Overlap::Is ? "is" : at.how == exports::Overlap::Inside ? "lies inside" : "holds";
  return sys::fail(usage(fmt::format(
      "--to {}: the folder {} {} {}, a part of the export; extract into a folder outside the export", to, path, how,
      at.part->Dir)));
}

// The mounts below the folder open as dirfd (--to) as the system lists them
// now, each asked about as the folder it is: a part mounted in the target
// is refused before anything is written. (The walk asks again of every
// folder it enters, so one mounted later is refused too.)
sys::Status refuseMountedParts(const exports::PartFiles& parts, int dirfd, const std::string& to) {
#ifdef __linux__
  char buf[4096];
  const std::string self = fmt::format("/proc/self/fd/{}", dirfd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string top(buf, static_cast<std::size_t>(n));
  if (top.back() != '/') top += '/';
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    // "id parent major:minor root mount-point ...", octal escapes in the paths.
    std::istringstream fields(line);
    std::string skip, point;
    fields >> skip >> skip >> skip >> skip >> point;
    std::string mounted;
    for (std::size_t i = 0; i < point.size(); i++) {
      if (point[i] == '\\' && i + 3 < point.size() && std::isdigit(static_cast<unsigned char>(point[i + 1]))) {
        mounted += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        mounted += point[i];
      }
    }
    if (!mounted.starts_with(top)) continue;
    struct stat st {};
    if (::stat(mounted.c_str(), &st) != 0) continue;
    const std::string shown = (to.ends_with('/') ? to : to + "/") + mounted.substr(top.size());
    if (auto bad = refusePartFolder(parts, st, to, shown); !bad) return bad;
  }
#else
  (void)parts, (void)dirfd, (void)to;
#endif
  return {};
}

}  // namespace

std::unique_ptr<command::Command> newExportExtractCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "extract <directory or zip>...";
  c->shortHelp = "Copy the volume's files out of the export into a folder, on any platform";
  c->longHelp =
      "Reads the ext4 filesystem that the appliance kept on an SMB or NFS\n"
      "volume straight from the export, decrypting blocks as they are needed,\n"
      "and copies every folder, file and symlink into --to: nothing is\n"
      "mounted and no image is written. A file that cannot be read is\n"
      "reported and skipped; the rest still comes out. With --image it reads\n"
      "an image that `vorn export open` wrote instead.\n\n"
      "A copy taken while the volume was in use is read as the kernel would\n"
      "mount it: its journal replayed and the files a crash left half-way\n"
      "finished, in memory (the export is never written).\n\n"
      "A run that is killed or stopped leaves its record in --to itself\n"
      "(.vorn-extract-<id>.lock and .vorn-extract-<id>.dirs, with the\n"
      "folders it made still private); the next run into the same folder\n"
      "finishes them and removes the record.";
  c->example =
      "  vorn export extract /media/disc1 /media/disc2 --key ~/.vorn/vorn-backups.key --to ~/restored\n"
      "  vorn export extract --image backups.img --to ~/restored";
  auto f = std::make_shared<ExtractFlags>();
  c->flags().addString("key", "", "", "key file: the volume's (default ~/.vorn/vorn-<volume>.key) or the export key", &f->key);
  c->flags().addString("salt-prefix", "", "",
                       "the prefix the key was salted with, when the export does not say (a copy of volume X: X/)",
                       &f->saltPrefix);
  c->flags().addString("to", "", "", "folder to copy the files into", &f->to);
  c->flags().addString("image", "", "", "read an image from `vorn export open` instead of the export", &f->image);
  c->flags().addBool("allow-missing", "", false, "go on even if some parts were not given", &f->allowMissing);

  c->run = [&a, f](command::Command&, const command::Args& args) -> sys::Status {
    if (f->to.empty()) return sys::fail(usage("--to is required"));
    if (f->image.empty() && args.empty()) return sys::fail(usage("give the export directory (or --image)"));
    if (!f->image.empty() && !args.empty())
      return sys::fail(usage("--image and an export directory exclude each other"));
    const output::Printer& p = *a.printer;
    ProgressReporter progress(a.errOut);
    auto onProgress = [&](std::int64_t files, std::int64_t bytes) {
      progress.tick([&] { return fmt::format("  {} files, {} bytes", files, bytes); });
    };
    // Skipped entries and symlink fallbacks name paths from the volume: shown escaped.
    auto onLog = [&](const std::string& msg) { p.Notice("{}", text::displayText(msg)); };

    // Ctrl-C or SIGTERM ends the extraction at once, with the files under
    // way: their temporaries go and what stood under their names stays.
    sys::SignalStop signals({SIGINT, SIGTERM});
    std::stop_source interrupt;
    signals.forward(interrupt);
    exports::ExtractResult r;
    sys::Fd dest;  // --to, open: everything goes beneath it
    std::vector<std::int64_t> missing;  // parts not given (--allow-missing)
    if (!f->image.empty()) {
      // O_NONBLOCK: a fifo named as the image is refused, not waited on.
      sys::Fd fd(::open(f->image.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (!fd) return sys::fail(exitError::make(4, sys::errnoError("open " + f->image, errno).text()));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + f->image, errno));
      if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return sys::fail(exitError::make(4, fmt::format("--image {} is not a regular file or a disk", f->image)));
      // Each folder is asked about as the descriptor it is, before anything
      // is made in it, and the destination as it was opened.
      auto onImage = [&](int dirfd) -> sys::Status {
        if (!exports::DestOnImage(fd.get(), dirfd)) return {};
        return sys::fail(usage(fmt::format(
            "--to {} lies on the file system that --image {} holds (it is mounted): extracting there would write into "
            "what is being read; choose a folder elsewhere",
            f->to, f->image)));
      };
      ext4ro::FileSource src(fd.get());
      auto fsys = exports::OpenFilesystem(src, st.st_size);
      if (!fsys) return sys::fail(fsys.error());
      auto opened = sys::openDirs(f->to, 0755, onImage);
      if (!opened) return sys::fail(opened.error());
      dest = std::move(*opened);
      progress.start();
      r = exports::Extract(*fsys, dest.get(), f->to, onProgress, onLog, interrupt.get_token());
    } else {
      auto b = openBundle(args);
      if (!b) return sys::fail(b.error());
      // A part is read and never changed: no file goes into one, nor into
      // a folder holding one, where a name of the volume's could take a
      // part's place.
      if (auto st = refuseOverlap(exports::OverlapWithParts(*b, f->to), f->to, true); !st) return st;
      exports::Manifest& m = b->manifest;
      if (m.volume.presentation_type == "iscsi") {
        std::string joined;
        for (const auto& s : args) joined += (joined.empty() ? "" : " ") + s;
        const std::string name = text::displayText(m.volume.name);
        return sys::fail(exitError::make(
            5, fmt::format("volume {} was an iSCSI disk: the filesystem on it is the one you formatted it with, which "
                           "vorn does not read. Write the disk image instead:\n  vorn export open {} --out {}.img\nand "
                           "attach it:\n{}",
                           name, joined, name, exports::MountInstructions(name + ".img", false))));
      }
      if (!b->Missing.empty() && !f->allowMissing)
        return sys::fail(fmt::format(
            "part(s) {} of this export were not given; files on them would come out damaged (--allow-missing to go "
            "on anyway)",
            partList(b->Missing)));
      // Nothing the parts say about themselves is used before it is checked.
      if (auto st = b->CheckParts(); !st) return st;
      auto d = decoderFor(p, *b, f->key, f->saltPrefix);
      if (!d) return sys::fail(d.error());
      exports::Device dev(*b, *d, m.blocks.size_bytes, m.blocks.block_bytes);
      exports::DeviceSource src(dev, exports::MissingParts(*b));
      auto fsys = exports::OpenFilesystem(src, m.blocks.size_bytes);
      if (!fsys) return sys::fail(fsys.error());
      // --to is opened once, its missing folders made one in another, and
      // each is asked about as the descriptor it is: nothing is made in a
      // part or a folder inside one, and the destination, as it was opened,
      // is none of these nor a folder holding one. Everything is written
      // beneath that descriptor, whatever another process renames meanwhile.
      auto opened = sys::openDirs(f->to, 0755, [&](int dirfd) { return refusePart(*b, dirfd, f->to, false); });
      if (!opened) return sys::fail(opened.error());
      if (auto ok = refusePart(*b, opened->get(), f->to, true); !ok) return ok;
      dest = std::move(*opened);
      missing = b->Missing;
      // So is every folder the walk enters below it, by what it is (a
      // mount of a part's folder in the target is a part), before anything
      // is made in it: one look-up each.
      const auto parts = exports::PartFiles::of(*b, false);
      if (auto st = refuseMountedParts(parts, dest.get(), f->to); !st) return st;
      auto enterCheck = [&](int, const struct stat& st, const std::string& path) -> sys::Status {
        return refusePartFolder(parts, st, f->to, path);
      };
      progress.start();
      r = exports::Extract(*fsys, dest.get(), f->to, onProgress, onLog, interrupt.get_token(),
                           exports::kWaitForOtherRun, enterCheck);
    }
    const exports::ExtractReport& rep = r.report;
    printLeftAlone(a.errOut, rep.LeftAlone);
    if (interrupt.stop_requested()) return sys::fail(exitError::make(130, "interrupted"));
    std::string line = fmt::format("{}: {} files, {} directories, {} symlinks, {} bytes", f->to, rep.Files, rep.Dirs,
                                   rep.Symlinks, rep.Bytes);
    // A copy of a volume in use: its journal's last transactions.
    if (rep.Journal.replayed)
      line += fmt::format("; the journal was replayed: {} {} applied", rep.Journal.transactions,
                          rep.Journal.transactions == 1 ? "transaction" : "transactions");
    else if (rep.Journal.needed)
      line += "; the journal was NOT replayed (see below)";
    // Files a crash left half-way: finished as the kernel's recovery finishes them.
    if (rep.Orphans.truncated > 0 || rep.Orphans.deleted > 0) {
      std::string done;
      if (rep.Orphans.truncated > 0)
        done = rep.Orphans.truncated == 1 ? "1 file read to its size" : fmt::format("{} files read to their size", rep.Orphans.truncated);
      if (rep.Orphans.deleted > 0)
        done += fmt::format("{}{} removed while open let go", done.empty() ? "" : ", ",
                            rep.Orphans.deleted == 1 ? std::string("1 file") : fmt::format("{} files", rep.Orphans.deleted));
      line += "; files a crash left half-way were finished: " + done;
    }
    if (!rep.Orphans.damage.empty()) line += "; the orphan list is damaged (see below)";
    else if (!rep.Orphans.notFinished.empty()) line += "; the orphan list was left as it stands (see above)";
    if (!missing.empty())
      line += fmt::format("; parts {} were NOT given, what needs their blocks was not extracted", partList(missing));
    // Folders the user had keep their mode and times: said where the volume's differ.
    if (!rep.Kept.empty()) {
      std::string list;
      for (const auto& s : rep.Kept) list += (list.empty() ? "" : "\n  ") + text::displayText(s);
      line += rep.Kept.size() == 1
                  ? fmt::format("; 1 folder that was there kept its own mode and time:\n  {}", list)
                  : fmt::format("; {} folders that were there kept their own mode and time:\n  {}", rep.Kept.size(), list);
    }
    if (!rep.Skipped.empty()) {
      std::string list;
      for (const auto& s : rep.Skipped) list += (list.empty() ? "" : "\n  ") + text::displayText(s);
      line += fmt::format("; {} skipped:\n  {}", rep.Skipped.size(), list);
    }
    // An error that ended the extraction (a folder that cannot be made)
    // comes with what was extracted before it, never as a result.
    if (!r.status) {
      if (p.Format == output::Format::JSON) {
        if (auto st = p.PrintJSON(exports::toJSON(rep)); !st) return st;
      } else {
        p.Notice("extraction stopped by the error below; so far {}", line);
      }
      return r.status;
    }
    // On disk, however many files, before they are reported.
    if (auto st = sys::syncTree(dest.get(), f->to); !st) return st;
    if (auto st = p.Done(exports::toJSON(rep), "{}", line); !st) return st;
    // Whatever could not be extracted ends the run with exit code 1, once
    // the rest is out and listed.
    return exports::Incomplete(rep);
  };
  return c;
}

}  // namespace vorn::cmd
