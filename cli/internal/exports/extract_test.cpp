// Extraction of filesystems that mke2fs made from folders written here,
// checked against the folder itself and against `debugfs rdump` of the
// same image with `diff -r --no-dereference`.
#include "cli/internal/exports/extract.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

#include "tests/support/bundle.hpp"
#include "tests/support/extract_image.hpp"
#include "cli/internal/exports/extract_runs.hpp"
#include "cli/internal/sys/fd.hpp"

namespace vorn::exports {
namespace {

using ::testing::HasSubstr;
using namespace testing;

struct stat lstatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class ExtractFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("mke2fs") || !have("debugfs")) GTEST_SKIP() << "e2fsprogs is not installed";
    src = tmp / "src";
    fs::create_directories(src / "docs/deep");
    fs::create_directories(src / "empty-dir");
    writeFile(src / "docs/readme.txt", "what the volume holds\n");
    std::mt19937 r(7);
    std::string big(2 * 1024 * 1024 + 333, '\0');
    for (auto& c : big) c = static_cast<char>(r());
    writeFile(src / "docs/deep/big.bin", big);
    writeFile(src / "empty", "");
    writeFile(src / "readonly", "ro\n");
    fs::permissions(src / "readonly", fs::perms(0444));
    writeFile(src / "setuid", "su\n");
    ::chmod((src / "setuid").c_str(), 04755);
    {
      std::ofstream f(src / "sparse", std::ios::binary);
      f.seekp(8 << 20);
      f << "end";
    }
    fs::create_symlink("docs/readme.txt", src / "fast-link");
    fs::create_symlink(std::string(90, 'y') + "/target", src / "slow-link");
    ::mkfifo((src / "fifo").c_str(), 0644);
    // Fixed, distinct moments, to see them come back.
    int k = 0;
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it, ++k) {
      const struct timespec t[2] = {{1700000000 + k * 1000, 0}, {1700000000 + k * 1000, 0}};
      ::utimensat(AT_FDCWD, it->path().c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
  }

  // Every folder below dest (not dest itself) with its mode and time, by its path there.
  static std::string folders(const fs::path& dest) {
    return shOut("cd '" + dest.string() + "' && find . -mindepth 1 -type d -printf '%p %m %T@\\n' | sort");
  }
  // The image extracted anew into a folder of its own.
  fs::path clean(const fs::path& img) {
    const fs::path out = tmp / fmt::format("clean{}", cleanRuns++);
    auto r = extract(img, out);
    EXPECT_TRUE(r.status);
    return out;
  }
  int cleanRuns = 0;

  // A run of img into dest that finishes what runs before it left: every
  // folder as a clean extraction has it, none noted as the user's, and
  // nothing of either run left.
  void finishes(const fs::path& img, const fs::path& dest) {
    auto r = extract(img, dest);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.report.Kept, std::vector<std::string>{});
    EXPECT_EQ(folders(dest), folders(clean(img)));
    EXPECT_EQ(shOut("find '" + dest.string() + "' -name '.vorn-extract-*'"), "");
  }

  fs::path image(const std::string& opts, const std::string& name = "fs.img") {
    fs::path img = tmp / name;
    EXPECT_EQ(sh("truncate -s 64M " + img.string() + " && mke2fs -q -F " + opts + " -d " + src.string() + " " +
                  img.string() + " >/dev/null 2>&1"),
              0);
    return img;
  }

  ExtractResult extract(const fs::path& img, const fs::path& dest, std::vector<std::string>* logged = nullptr) {
    return vorn::testing::extractImage(img, dest, logged);
  }

  TempDir tmp;
  fs::path src;
};

TEST_F(ExtractFixture, TreeEqualsTheSourceAndDebugfsRdump) {
  for (std::string opts : {"-t ext4 -b 4096", "-t ext4 -b 1024 -O 64bit,metadata_csum"}) {
    SCOPED_TRACE(opts);
    fs::path img = image(opts);
    fs::path dest = tmp / "out", ref = tmp / "ref";
    fs::remove_all(dest);
    fs::remove_all(ref);
    std::vector<std::string> logged;
    auto r = extract(img, dest, &logged);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.report.Files, 6);
    EXPECT_EQ(r.report.Symlinks, 2);
    EXPECT_EQ(r.report.Dirs, 4);     // docs, docs/deep, empty-dir, lost+found
    EXPECT_EQ(r.report.Skipped, std::vector<std::string>{"/fifo: not a file, directory or symlink"});
    EXPECT_EQ(r.report.Failed, 0);
    EXPECT_TRUE(Incomplete(r.report));
    EXPECT_EQ(logged, r.report.Skipped);

    fs::create_directories(ref);
    ASSERT_EQ(sh("debugfs -R 'rdump / " + ref.string() + "' " + img.string() + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(shOut("diff -r --no-dereference " + ref.string() + " " + dest.string() + " 2>&1"), "");
    std::string d = shOut("diff -r --no-dereference " + src.string() + " " + dest.string() + " 2>&1");
    EXPECT_THAT(d, HasSubstr("Only in " + dest.string() + ": lost+found"));
    EXPECT_THAT(d, HasSubstr("fifo"));
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 2) << d;

    // Times of files and folders as the filesystem holds them; modes with the
    // owner's write bit and without set-id bits.
    for (const char* p : {"docs/readme.txt", "docs/deep/big.bin", "docs", "docs/deep", "sparse"})
      EXPECT_EQ(lstatOf(dest / p).st_mtime, lstatOf(src / p).st_mtime) << p;
    EXPECT_EQ(lstatOf(dest / "readonly").st_mode & 07777, 0644u);
    EXPECT_EQ(lstatOf(dest / "setuid").st_mode & 07777, 0755u);
    // Holes stay holes.
    EXPECT_LT(lstatOf(dest / "sparse").st_blocks * 512, 1 << 20);
    EXPECT_EQ(lstatOf(dest / "sparse").st_size, (8 << 20) + 3);
  }
}

// Files are copied several at a time; what the caller sees is what one
// thread walking the filesystem would give: progress and log messages in the
// filesystem's own order, every folder's time set after its files were written.
TEST_F(ExtractFixture, ManyFilesReportInWalkOrderAndFoldersKeepTheirTimes) {
  std::mt19937 r(3);
  for (int d = 0; d < 3; d++) {
    fs::path dir = src / ("many" + std::to_string(d));
    fs::create_directories(dir / "inner");
    for (int i = 0; i < 120; i++) {
      fs::path f = dir / (i % 5 == 0 ? "inner" : "") / ("f" + std::to_string(i));
      if (i % 17 == 3) {
        ::mkfifo(f.c_str(), 0644);
        continue;
      }
      std::string data(r() % (i % 9 == 0 ? 300000 : 5000), '\0');
      for (auto& c : data) c = static_cast<char>(r());
      writeFile(f, data);
    }
    for (const fs::path& p : {dir / "inner", dir}) {
      const struct timespec t[2] = {{1600000000 + d * 10, 0}, {1600000000 + d * 10, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
  }
  fs::path img = tmp / "many.img";
  ASSERT_EQ(sh("truncate -s 128M " + img.string() + " && mke2fs -q -F -t ext4 -d " + src.string() + " " + img.string() +
               " >/dev/null 2>&1"),
            0);
  sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
  ext4ro::FileSource source(fd.get());

  // What one thread would report, from the filesystem itself.
  std::vector<std::string> want;
  auto fsys = ext4ro::FS::Open(source, static_cast<std::int64_t>(fs::file_size(img)));
  ASSERT_TRUE(fsys);
  std::function<void(std::uint32_t, const std::string&)> walk = [&](std::uint32_t num, const std::string& rel) {
    auto entries = fsys->Inode(num)->ReadDir();
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      auto in = fsys->Inode(e.Inode);
      const std::string child = rel + "/" + e.Name;
      if (in->IsDir()) walk(e.Inode, child);
      else if (in->IsRegular()) want.push_back("file " + std::to_string(in->Size));
      else if (!in->IsSymlink()) want.push_back("log " + child + ": not a file, directory or symlink");
    }
  };
  walk(ext4ro::kRootInode, "");

  std::vector<std::string> got;
  std::int64_t files = 0, bytes = 0;
  fs::path dest = tmp / "out";
  auto res = Extract(source, static_cast<std::int64_t>(fs::file_size(img)), dest.string(),
                     [&](std::int64_t f, std::int64_t b) {
                       EXPECT_EQ(f, files + 1);
                       got.push_back("file " + std::to_string(b - bytes));
                       files = f, bytes = b;
                     },
                     [&](const std::string& m) { got.push_back("log " + m); });
  ASSERT_TRUE(res.status) << res.status.error().text();
  EXPECT_EQ(got, want);
  fs::path ref = tmp / "ref";
  fs::create_directories(ref);
  ASSERT_EQ(sh("debugfs -R 'rdump / " + ref.string() + "' " + img.string() + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(shOut("diff -r --no-dereference " + ref.string() + " " + dest.string() + " 2>&1"), "");
  for (int d = 0; d < 3; d++)
    for (const char* sub : {"", "/inner"}) {
      const std::string p = "many" + std::to_string(d) + sub;
      EXPECT_EQ(lstatOf(dest / p).st_mtime, lstatOf(src / p).st_mtime) << p;
    }
}

// Whatever stands in the target is replaced by the volume's entry of the
// same name only where nothing is lost: a file or symlink by a complete copy
// renamed over it (a hard link to a file outside is replaced, the file
// outside untouched). A file or a symlink (to a folder, too) where a folder
// goes and a folder where a symlink goes are listed as not extracted and
// stay as they were, as does a file of the
// user's whose name no temporary of ours has; temporaries that a run which
// was killed left are removed.
TEST_F(ExtractFixture, WhatStandsInTheTargetIsReplacedOnlyWhereNothingIsLost) {
  fs::path img = image("-t ext4 -b 4096");
  const fs::path dest = tmp / "out", outside = tmp / "outside";
  fs::create_directories(outside / "dir");
  writeFile(outside / "shared", "the user's file outside the target\n");
  writeFile(outside / "victim", "the user's other file\n");
  fs::create_directories(dest / "docs");
  fs::create_hard_link(outside / "shared", dest / "docs/readme.txt");
  fs::create_symlink(outside / "victim", dest / "empty");
  writeFile(dest / "docs/deep", "a file of the user's where the volume has a folder\n");
  writeFile(dest / "fast-link/mine", "a file of the user's in a folder where the volume has a symlink\n");
  fs::create_directories(dest / "slow-link");  // empty
  fs::create_directory_symlink(outside / "dir", dest / "empty-dir");
  writeFile(dest / "readonly", "older\n");
  ::chmod((dest / "readonly").c_str(), 0600);
  // Temporaries of other runs: one that was killed (its lock file free),
  // one still at work (its lock file held), one of a run not known here.
  writeFile(dest / ".vorn-extract-killedrun001.lock", "");
  ::chmod((dest / ".vorn-extract-killedrun001.lock").c_str(), 0600);  // as a run makes it
  writeFile(dest / ".vorn-extract-killedrun001-a1b2c3d4e5f6", "left by a run that was killed\n");
  writeFile(dest / "docs/.vorn-extract-killedrun001-a1b2c3d4e5f7", "left by a run that was killed\n");
  writeFile(dest / ".vorn-extract-runatwork001.lock", "");
  sys::Fd live(::open((dest / ".vorn-extract-runatwork001.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  writeFile(dest / "docs/.vorn-extract-runatwork001-a1b2c3d4e5f6", "being written\n");
  ::symlink("somewhere", (dest / ".vorn-extract-runatwork001-symlink0001").c_str());
  writeFile(dest / ".vorn-extract-nolockfile01-a1b2c3d4e5f6", "whose, no one knows\n");
  writeFile(dest / ".vorn-extract-mine", "the user's own\n");
  const std::string others = " ! -name '.vorn-extract-mine' ! -name '.vorn-extract-runatwork001*' ! -name '.vorn-extract-nolockfile01*'";

  auto r = extract(img, dest);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(readFile(outside / "shared"), "the user's file outside the target\n");
  EXPECT_EQ(readFile(outside / "victim"), "the user's other file\n");
  EXPECT_TRUE(fs::is_empty(outside / "dir"));
  EXPECT_EQ(lstatOf(outside / "shared").st_nlink, 1u);
  EXPECT_EQ(readFile(dest / "docs/readme.txt"), "what the volume holds\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "empty")));
  EXPECT_EQ(fs::file_size(dest / "empty"), 0u);
  EXPECT_EQ(readFile(dest / "docs/deep"), "a file of the user's where the volume has a folder\n");
  EXPECT_EQ(readFile(dest / "fast-link/mine"), "a file of the user's in a folder where the volume has a symlink\n");
  EXPECT_TRUE(fs::is_empty(dest / "slow-link"));  // an empty folder is the user's as much as any
  EXPECT_EQ(fs::read_symlink(dest / "empty-dir"), outside / "dir");
  EXPECT_EQ(readFile(dest / "readonly"), "ro\n");
  EXPECT_EQ(lstatOf(dest / "readonly").st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(dest / ".vorn-extract-mine"), "the user's own\n");
  EXPECT_EQ(readFile(dest / "docs/.vorn-extract-runatwork001-a1b2c3d4e5f6"), "being written\n");
  EXPECT_TRUE(fs::is_symlink(dest / ".vorn-extract-runatwork001-symlink0001"));
  EXPECT_TRUE(fs::exists(dest / ".vorn-extract-runatwork001.lock"));
  EXPECT_EQ(readFile(dest / ".vorn-extract-nolockfile01-a1b2c3d4e5f6"), "whose, no one knows\n");
  EXPECT_FALSE(fs::exists(dest / "fast-link.symlink"));
  EXPECT_FALSE(fs::exists(dest / "slow-link.symlink"));
  EXPECT_THAT(r.report.Skipped,
              ::testing::UnorderedElementsAre(
                  "/docs/deep: a file is in the way, left as it is; nothing in this directory was extracted",
                  "/empty-dir: a file is in the way, left as it is; nothing in this directory was extracted",
                  "/fast-link: a folder is in the way, left as it is",
                  "/slow-link: a folder is in the way, left as it is", "/fifo: not a file, directory or symlink"));
  EXPECT_EQ(r.report.Failed, 4);
  EXPECT_FALSE(Incomplete(r.report));
  // Nothing of ours, nor of the killed run, is left behind.
  EXPECT_EQ(shOut("find '" + dest.string() + "' -name '.vorn-extract-*'" + others), "");

  // A second run over the first replaces what it wrote, and the user's
  // changes to it, by the volume's.
  writeFile(dest / "docs/readme.txt", "changed since\n");
  fs::remove(dest / "docs/deep");
  r = extract(img, dest);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(readFile(dest / "docs/readme.txt"), "what the volume holds\n");
  EXPECT_EQ(readFile(dest / "docs/deep/big.bin"), readFile(src / "docs/deep/big.bin"));
  EXPECT_EQ(r.report.Failed, 3);  // the folders at fast-link and slow-link, the link at empty-dir are still there
  EXPECT_EQ(fs::read_symlink(dest / "empty-dir"), outside / "dir");
  EXPECT_EQ(shOut("find '" + dest.string() + "' -name '.vorn-extract-*'" + others), "");
}

// Only what a killed run left is removed: its lock file is empty, 0600,
// this user's, with one link and held by no one, and its temporaries are
// files with one link or symlinks. A lock file or a temporary that only
// looks like one stays as it was, and is named in LeftAlone.
TEST_F(ExtractFixture, OnlyWhatAKilledRunLeftIsRemoved) {
  fs::path img = image("-t ext4 -b 4096");
  const fs::path dest = tmp / "out";
  fs::create_directories(dest / "docs");
  const std::string notes = "notes of my own\n";
  struct Lock {
    std::string id;
    std::string content;
    mode_t mode;
    const char* how;  // "linked", "held", "symlink" or ""
    bool removed;
  } locks[] = {
      {"killedrun001", "", 0600, "", true},
      {"usernotes001", notes, 0600, "", false},
      {"widemode0001", "", 0644, "", false},
      {"hardlinked01", "", 0600, "linked", false},
      {"symlinklock1", "", 0600, "symlink", false},
      {"runatwork001", "", 0600, "held", false},
  };
  std::vector<sys::Fd> held;
  std::vector<std::string> named;
  for (const auto& l : locks) {
    const fs::path lock = dest / (".vorn-extract-" + l.id + ".lock");
    const fs::path real = std::string(l.how) == "symlink" ? tmp / (l.id + ".real") : lock;
    writeFile(real, l.content);
    ::chmod(real.c_str(), l.mode);
    const struct timespec old[2] = {{1580000000, 0}, {1580000000, 0}};  // 2020
    ::utimensat(AT_FDCWD, real.c_str(), old, 0);
    if (std::string(l.how) == "symlink") fs::create_symlink(real, lock);
    if (std::string(l.how) == "linked") fs::create_hard_link(lock, tmp / (l.id + ".link"));
    if (std::string(l.how) == "held") {
      held.emplace_back(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0);
    }
    writeFile(dest / (".vorn-extract-" + l.id + "-a1b2c3d4e5f6"), notes);
    writeFile(dest / "docs" / (".vorn-extract-" + l.id + "-a1b2c3d4e5f7"), notes);
    if (l.removed) continue;
    const std::string why = std::string(l.how) == "held" ? "in use by another run" : "not made by it (or not known to be)";
    for (const fs::path& f : {lock, dest / (".vorn-extract-" + l.id + "-a1b2c3d4e5f6"),
                              dest / "docs" / (".vorn-extract-" + l.id + "-a1b2c3d4e5f7")})
      named.push_back(f.string() + ": named like what vorn leaves behind, but " + why + "; left as it is");
  }
  // A killed run's temporary with a second link is not one it made.
  writeFile(dest / "docs/.vorn-extract-killedrun001-linkedtemp01", notes);
  fs::create_hard_link(dest / "docs/.vorn-extract-killedrun001-linkedtemp01", tmp / "linkedtemp");
  named.push_back((dest / "docs/.vorn-extract-killedrun001-linkedtemp01").string() +
                  ": named like what vorn leaves behind, but not made by it (or not known to be); left as it is");

  auto r = extract(img, dest);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.report.LeftAlone, ::testing::UnorderedElementsAreArray(named));
  for (const auto& l : locks) {
    SCOPED_TRACE(l.id);
    const fs::path lock = dest / (".vorn-extract-" + l.id + ".lock");
    EXPECT_EQ(fs::exists(fs::symlink_status(lock)), !l.removed);
    EXPECT_EQ(fs::exists(dest / (".vorn-extract-" + l.id + "-a1b2c3d4e5f6")), !l.removed);
    EXPECT_EQ(fs::exists(dest / "docs" / (".vorn-extract-" + l.id + "-a1b2c3d4e5f7")), !l.removed);
    if (l.removed) continue;
    const fs::path real = std::string(l.how) == "symlink" ? tmp / (l.id + ".real") : lock;
    EXPECT_EQ(readFile(real), l.content);
    EXPECT_EQ(lstatOf(real).st_mode & 07777, l.mode);
    EXPECT_EQ(lstatOf(real).st_mtime, 1580000000);
    EXPECT_EQ(readFile(dest / "docs" / (".vorn-extract-" + l.id + "-a1b2c3d4e5f7")), notes);
  }
  EXPECT_EQ(readFile(dest / "docs/.vorn-extract-killedrun001-linkedtemp01"), notes);
  // This run's own lock file went with it.
  EXPECT_EQ(shOut("find '" + dest.string() + "' -maxdepth 1 -name '.vorn-extract-*.lock' | wc -l"), "5\n");
}

// Runs into one folder at once: none takes another's temporaries for a
// killed run's, so each comes out whole, and nothing of either is left.
TEST_F(ExtractFixture, RunsIntoOneFolderAtOnceLeaveEachOtherAlone) {
  for (int i = 0; i < 300; i++) writeFile(src / fmt::format("many/f{:03}", i), std::string(static_cast<std::size_t>(i) * 37, 'm'));
  fs::path img = image("-t ext4 -b 4096");
  const fs::path dest = tmp / "out";
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    ExtractResult a, b;
    {
      std::jthread other([&] { b = extract(img, dest); });
      a = extract(img, dest);
    }
    for (const ExtractResult* r : {&a, &b}) {
      ASSERT_TRUE(r->status) << r->status.error().text();
      EXPECT_EQ(r->report.Failed, 0) << ::testing::PrintToString(r->report.Skipped);
    }
    EXPECT_EQ(readFile(dest / "many/f299"), std::string(299 * 37, 'm'));
    EXPECT_EQ(shOut("find '" + dest.string() + "' -name '.vorn-extract-*'"), "");
    // One waited for the other: no folder is left with a run's time, nor
    // noted as the user's.
    EXPECT_EQ(folders(dest), folders(clean(img)));
    EXPECT_EQ(a.report.Kept, std::vector<std::string>{});
    EXPECT_EQ(b.report.Kept, std::vector<std::string>{});
  }
}

// A run finds another at work in the folder and waits for it, as long as
// it is told; then it ends, having made nothing.
TEST_F(ExtractFixture, ARunWaitsForAnotherAtWorkInTheFolderThenEnds) {
  fs::path img = image("-t ext4 -b 4096");
  const fs::path dest = tmp / "busy";
  fs::create_directories(dest);
  sys::Fd held(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
  ext4ro::FileSource s(fd.get());
  sys::Fd to(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> logged;
  auto r = Extract(s, static_cast<std::int64_t>(fs::file_size(img)), to.get(), dest.string(), {},
                   [&](const std::string& m) { logged.push_back(m); }, {}, std::chrono::seconds(1));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "another run is extracting into " + dest.string() +
                                         " and did not end within 1s; run again once it has, or extract into another folder");
  EXPECT_EQ(logged, std::vector<std::string>{"another run is extracting into " + dest.string() +
                                             "; waiting for it to end (at most 1s)"});
  EXPECT_TRUE(fs::is_empty(dest));
}

// Reads an image as a file does, until the first read of the bytes at
// [from, to): there it says so on `ready` and waits to be killed.
class StallingSource : public ext4ro::Source {
 public:
  StallingSource(int fd, std::int64_t from, std::int64_t to, int ready) : file_(fd), from_(from), to_(to), ready_(ready) {}
  ext4ro::ReadResult ReadAt(std::span<char> buf, std::int64_t off) const override {
    if (off < to_ && off + static_cast<std::int64_t>(buf.size()) > from_) {
      (void)!::write(ready_, "x", 1);
      for (;;) ::pause();
    }
    return file_.ReadAt(buf, off);
  }

 private:
  ext4ro::FileSource file_;
  std::int64_t from_, to_;
  int ready_;
};

// Runs an extraction of img into dest in a child process, and kills it
// (SIGKILL) as it first reads the `length` bytes at `at` of the image.
// False when the run ended before it read them.
bool killedAt(const fs::path& img, std::int64_t at, std::size_t length, const fs::path& dest) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
    StallingSource s(fd.get(), at, at + static_cast<std::int64_t>(length), ready[1]);
    Extract(s, static_cast<std::int64_t>(fs::file_size(img)), dest.string());
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  const bool stalled = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return stalled;
}

// This process in a mount namespace of its own, so what it mounts goes
// with it; why not in `why` where it may not mount.
bool ownMountNamespace(std::string& why) {
  if (::geteuid() != 0) {
    why = "mounting a file system needs root";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("no mount namespace of its own: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// An ext4 image mounted at a folder through a loop device of its own, and
// mounted again through another (so under another device number), as an
// external disk is when it is plugged in again.
class LoopMount {
 public:
  // Empty (why in `why`) where this process may not mount one.
  static std::optional<LoopMount> make(const fs::path& img, const fs::path& at, const std::string& mkfsOpts,
                                       std::string& why) {
    if (!ownMountNamespace(why)) return std::nullopt;
    fs::create_directories(at);
    if (sh("truncate -s 32M '" + img.string() + "' && mke2fs -q -F -t ext4 " + mkfsOpts + " '" + img.string() +
           "' >/dev/null 2>&1") != 0) {
      why = "mke2fs failed";
      return std::nullopt;
    }
    LoopMount m(img, at);
    if (!m.attach()) {
      why = "cannot mount a loop device here";
      return std::nullopt;
    }
    return m;
  }
  LoopMount(LoopMount&& o) noexcept : img_(o.img_), at_(o.at_), dev_(std::exchange(o.dev_, {})) {}
  ~LoopMount() { detach(); }

  // Unmounts it and mounts it again through another loop device.
  bool again() {
    const std::string was = dev_;
    if (sh("umount '" + at_.string() + "'") != 0) return false;
    // The device it was on stays attached until the other is, so the other differs.
    const bool ok = attach();
    sh("losetup -d '" + was + "'");
    return ok;
  }

 private:
  LoopMount(fs::path img, fs::path at) : img_(std::move(img)), at_(std::move(at)) {}
  bool attach() {
    dev_ = shOut("losetup -f --show '" + img_.string() + "' 2>/dev/null");
    if (!dev_.empty() && dev_.back() == '\n') dev_.pop_back();
    if (dev_.empty()) return false;
    if (sh("mount '" + dev_ + "' '" + at_.string() + "' 2>/dev/null") == 0) return true;
    detach();
    return false;
  }
  void detach() {
    if (dev_.empty()) return;
    sh("umount '" + at_.string() + "' 2>/dev/null");
    sh("losetup -d '" + dev_ + "'");
    dev_.clear();
  }
  fs::path img_, at_;
  std::string dev_;
};

// An ext4 made with 128-byte inodes (which keep no birth time), mounted in
// this process's own mount namespace (gone with the process); empty, with
// why not in `why`, where this process may not mount one.
fs::path mountSmallInodeExt4(const fs::path& tmp, std::string& why) {
  if (!ownMountNamespace(why)) return {};
  const fs::path img = tmp / "small-inodes.img", at = tmp / "small-inodes";
  fs::create_directories(at);
  if (sh("truncate -s 32M '" + img.string() + "' && mke2fs -q -F -t ext4 -I 128 '" + img.string() +
         "' >/dev/null 2>&1 && mount -o loop '" + img.string() + "' '" + at.string() + "' 2>/dev/null") != 0) {
    why = "cannot mount a loop device here";
    return {};
  }
  return at;
}

// A run killed (SIGKILL) while a file deep in the tree is being copied
// leaves the folders above it made and not finished: private, at the
// run's time. The next run into the folder finishes them as its own: every
// folder ends with the volume's mode and time, none is noted as the
// user's, and nothing of either run is left. So on a file system that
// tells folders' births and on one that does not (ext4 with small inodes).
TEST_F(ExtractFixture, ARunFinishesTheFoldersAKilledRunMade) {
  const std::string stall(1 << 16, 'Z');
  writeFile(src / "a/b/c/stall.bin", stall);
  writeFile(src / "a/b/later.txt", "after the stall\n");
  for (const char* d : {"a", "a/b", "a/b/c"}) ::chmod((src / d).c_str(), 0755);
  for (const char* d : {"a/b/c", "a/b", "a"}) {
    const struct timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, (src / d).c_str(), t, 0);
  }
  fs::path img = image("-t ext4 -b 4096");
  const std::string bytes = readFile(img);
  const auto at = bytes.find(stall);
  ASSERT_NE(at, std::string::npos);
  const fs::path volume = src;
  src = tmp / "other-src";
  writeFile(src / "other.txt", "another volume\n");
  const fs::path otherImg = image("-t ext4 -b 4096", "other.img");
  src = volume;

  std::string why;
  const fs::path smallInodes = mountSmallInodeExt4(tmp.path(), why);
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (!at.empty()) sh("umount '" + at.string() + "'");
    }
  } const unmount{smallInodes};
  struct Where {
    std::string name;
    fs::path root;
  };
  const std::vector<Where> wheres = {{"the temporary folder", tmp.path()},
                                     {"ext4 with 128-byte inodes", smallInodes}};
  for (const auto& where : wheres) {
    SCOPED_TRACE(where.name);
    if (where.root.empty()) {
      std::cerr << "not tried on " << where.name << ": " << why << "\n";
      continue;
    }
    const fs::path dest = where.root / "killed";
    ASSERT_TRUE(killedAt(img, static_cast<std::int64_t>(at), stall.size(), dest)) << "the run ended before it read the file";
    // What the killed run left: its folders private, and its record naming them.
    ASSERT_EQ(lstatOf(dest / "a/b/c").st_mode & 07777, 0700u);
    const std::string record = shOut("find '" + dest.string() + "' -maxdepth 1 -name '.vorn-extract-*.dirs'");
    ASSERT_NE(record, "");
    EXPECT_NE(shOut("grep -c '^+' '" + record.substr(0, record.size() - 1) + "'"), "0\n");

    // A run of another volume into the folder finishes none of them, so the
    // record stays for the run that will; each run says what it found.
    const std::string recordPath = record.substr(0, record.size() - 1);
    std::vector<std::string> said;
    auto other = extract(otherImg, dest, &said);
    ASSERT_TRUE(other.status) << other.status.error().text();
    EXPECT_EQ(lstatOf(dest / "a/b/c").st_mode & 07777, 0700u);
    EXPECT_EQ(shOut("find '" + dest.string() + "' -maxdepth 1 -name '.vorn-extract-*.dirs'"), record);
    EXPECT_THAT(said, ::testing::Contains(recordPath + ": the record of a run into this folder that did not finish "
                                                       "(killed or stopped); this run finishes the folders it left that this run meets"));
    EXPECT_THAT(said, ::testing::Contains(::testing::StartsWith(recordPath + ": stays: ")));

    said.clear();
    auto done = extract(img, dest, &said);
    ASSERT_TRUE(done.status) << done.status.error().text();
    EXPECT_THAT(said, ::testing::Contains(recordPath + ": the record of a run into this folder that did not finish "
                                                       "(killed or stopped); this run finishes the folders it left that this run meets"));
    EXPECT_THAT(said, ::testing::Not(::testing::Contains(::testing::StartsWith(recordPath + ": stays: "))));
    ASSERT_NO_FATAL_FAILURE(finishes(img, dest));
    EXPECT_EQ(readFile(dest / "a/b/c/stall.bin"), stall);

    // A folder of the user's that a record names by its file system (or,
    // as older records do, its device) and inode number but not its birth
    // or generation (as a folder made after a killed run, under a number
    // used again) is the user's: it keeps its mode, and that record stays.
    // So is one a record names with neither, and one named with its birth
    // or generation but on another file system.
    const fs::path dest2 = where.root / "forged";
    fs::create_directories(dest2 / "a");
    ::chmod((dest2 / "a").c_str(), 0700);
    const struct stat mine = lstatOf(dest2 / "a");
    unsigned int generation = 0;
    std::string lines;
    {
      sys::Fd fd(::open((dest2 / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ::ioctl(fd.get(), FS_IOC_GETVERSION, &generation);
      lines = fmt::format("+{0} {1} 1 2\n+{0} {1} g{2}\n+{0} {1}\n", mine.st_dev, mine.st_ino, generation + 1);
      using extracting::Runs;
      const std::string fsId = Runs::fsIdOf(fd.get(), mine.st_dev);
      const auto key = Runs::keyOf(fd.get(), mine, fsId);
      ASSERT_TRUE(key);
      Runs::DirKey later = *key, elsewhere = *key;
      later.bornSec++;
      elsewhere.fs = fsId == "u0123456789abcdef0123456789abcdef" ? "u1" : "u0123456789abcdef0123456789abcdef";
      lines += Runs::recordLine('+', later) + Runs::recordLine('+', elsewhere) + fmt::format("+{} {}\n", fsId, mine.st_ino);
    }
    const std::string forged = ".vorn-extract-forgedrun001";
    writeFile(dest2 / (forged + ".lock"), "");
    writeFile(dest2 / (forged + ".dirs"), lines);
    ::chmod((dest2 / (forged + ".lock")).c_str(), 0600);
    ::chmod((dest2 / (forged + ".dirs")).c_str(), 0600);
    auto r = extract(img, dest2);
    ASSERT_TRUE(r.status) << r.status.error().text();
    ASSERT_EQ(r.report.Kept.size(), 1u);
    EXPECT_THAT(r.report.Kept[0], ::testing::StartsWith("/a: kept its mode 0700"));
    EXPECT_EQ(lstatOf(dest2 / "a").st_mode & 07777, 0700u);
    EXPECT_EQ(lstatOf(dest2 / "a/b").st_mode & 07777, 0755u);
    EXPECT_EQ(shOut("cd '" + dest2.string() + "' && find . -name '.vorn-extract-*' | sort"),
              "./" + forged + ".dirs\n./" + forged + ".lock\n");
  }
}

// A run killed on a disk that is then unmounted and mounted again through
// another loop device (so under another device number, as an external disk
// plugged in again): the next run finishes the killed run's folders all
// the same, on ext4 with and without folders' birth times. A record in the
// older form, which names the device, is still read where the disk stayed.
TEST_F(ExtractFixture, ARunFinishesAKilledRunsFoldersAfterTheDiskIsMountedAgain) {
  const std::string stall(1 << 16, 'Z');
  writeFile(src / "a/b/c/stall.bin", stall);
  const fs::path img = image("-t ext4 -b 4096");
  const auto at = readFile(img).find(stall);
  ASSERT_NE(at, std::string::npos);
  struct Case {
    const char* name;
    const char* mkfs;
    bool mountAgain, olderRecord;
  } const cases[] = {{"small-inodes", "-I 128", true, false},
                     {"large-inodes", "-I 256", true, false},
                     {"older-record", "-I 256", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const fs::path mnt = tmp / c.name;
    auto disk = LoopMount::make(tmp / (std::string(c.name) + ".img"), mnt, c.mkfs, why);
    if (!disk) GTEST_SKIP() << "not tried: " << why;
    const fs::path dest = mnt / "restored";
    ASSERT_TRUE(killedAt(img, static_cast<std::int64_t>(at), stall.size(), dest)) << "the run ended before it read the file";
    ASSERT_EQ(lstatOf(dest / "a/b/c").st_mode & 07777, 0700u);
    const dev_t before = lstatOf(dest).st_dev;
    if (c.olderRecord) {
      const fs::path record = shOut("find '" + dest.string() + "' -maxdepth 1 -name '.vorn-extract-*.dirs' | tr -d '\\n'");
      ASSERT_FALSE(record.empty());
      std::string older;
      std::istringstream lines(readFile(record));
      for (std::string line; std::getline(lines, line);)
        older += fmt::format("{}{}{}\n", line[0], before, line.substr(line.find(' ')));
      writeFile(record, older);
    }
    if (c.mountAgain) {
      ASSERT_TRUE(disk->again());
      ASSERT_NE(lstatOf(dest).st_dev, before);
    }
    finishes(img, dest);
    EXPECT_EQ(readFile(dest / "a/b/c/stall.bin"), stall);
  }
}

// Every folder the walk enters is put to the caller's check first: a
// refusal ends the run with its error, nothing made in that folder.
TEST_F(ExtractFixture, AFolderTheCheckRefusesEndsTheRun) {
  fs::path img = image("-t ext4 -b 4096");
  const fs::path dest = tmp / "checked";
  fs::create_directories(dest);
  sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
  ext4ro::FileSource s(fd.get());
  sys::Fd to(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> asked;
  auto r = Extract(s, static_cast<std::int64_t>(fs::file_size(img)), to.get(), dest.string(), {}, {}, {},
                   kWaitForOtherRun, [&](int, const struct stat& st, const std::string& path) -> sys::Status {
                     asked.push_back(path);
                     if (!S_ISDIR(st.st_mode)) return sys::fail("not a folder");
                     if (path.ends_with("/docs/deep")) return sys::fail("refused: " + path);
                     return {};
                   });
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "refused: " + dest.string() + "/docs/deep");
  EXPECT_THAT(asked, ::testing::Contains(dest.string() + "/docs"));
  EXPECT_TRUE(fs::is_empty(dest / "docs/deep"));
}

// Reads an image as a file does, and asks the run to stop at the first read
// of the bytes at [from, to) (as an interrupt or a terminate signal does).
class StoppingSource : public ext4ro::Source {
 public:
  StoppingSource(int fd, std::int64_t from, std::int64_t to, std::stop_source& stop)
      : file_(fd), from_(from), to_(to), stop_(stop) {}
  ext4ro::ReadResult ReadAt(std::span<char> buf, std::int64_t off) const override {
    if (off < to_ && off + static_cast<std::int64_t>(buf.size()) > from_) stop_.request_stop();
    return file_.ReadAt(buf, off);
  }

 private:
  ext4ro::FileSource file_;
  std::int64_t from_, to_;
  std::stop_source& stop_;
};

// A run that is stopped (here as it lists a folder three deep) keeps the
// record of the folders it had not finished: the next run finishes them,
// with the volume's mode and time.
TEST_F(ExtractFixture, AStoppedRunLeavesItsFoldersToTheNext) {
  writeFile(src / "a/b/c/inner.txt", "inside\n");
  writeFile(src / "a/b/later.txt", "after the stop\n");
  fs::path img = image("-t ext4 -b 4096");
  const std::string bytes = readFile(img);
  const std::int64_t at =
      std::stoll(shOut("debugfs -R 'bmap /a/b/c 0' '" + img.string() + "' 2>/dev/null")) * 4096;
  ASSERT_GT(at, 0);
  const fs::path dest = tmp / "stopped";
  {
    sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
    std::stop_source stop;
    StoppingSource s(fd.get(), at, at + 4096, stop);
    auto r = Extract(s, static_cast<std::int64_t>(bytes.size()), dest.string(), {}, {}, stop.get_token());
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), "interrupted");
  }
  ASSERT_EQ(lstatOf(dest / "a/b/c").st_mode & 07777, 0700u);
  ASSERT_NE(shOut("find '" + dest.string() + "' -maxdepth 1 -name '.vorn-extract-*.dirs'"), "");
  finishes(img, dest);
}

// Modes as the volume has them, less the file-creation mask: a private
// folder stays private (it is 0700 while filled, its mode set after its
// contents, as its time is), a file written over one of another mode takes
// the volume's. A folder that was there keeps its own mode.
TEST_F(ExtractFixture, ModesAreTheVolumesUnderTheFileCreationMask) {
  fs::create_directories(src / "private/inner");
  writeFile(src / "private/secret", "only mine\n");
  writeFile(src / "private/inner/f", "also mine\n");
  fs::create_directories(src / "open");
  writeFile(src / "open/all", "everyone's\n");
  writeFile(src / "group", "the group's\n");
  ::chmod((src / "private/secret").c_str(), 0600);
  ::chmod((src / "private/inner/f").c_str(), 0640);
  ::chmod((src / "private/inner").c_str(), 0750);
  ::chmod((src / "private").c_str(), 0700);
  ::chmod((src / "open/all").c_str(), 0666);
  ::chmod((src / "open").c_str(), 0777);
  ::chmod((src / "group").c_str(), 0640);
  fs::path img = image("-t ext4 -b 4096");
  const fs::path dest = tmp / "out";
  // What an earlier extraction of other modes, or the user, left.
  fs::create_directories(dest / "private");
  ::chmod((dest / "private").c_str(), 0755);
  writeFile(dest / "private/secret", "older\n");
  ::chmod((dest / "private/secret").c_str(), 0644);

  const mode_t before = ::umask(022);
  auto r = extract(img, dest);
  ::umask(before);
  ASSERT_TRUE(r.status) << r.status.error().text();
  struct Want {
    const char* path;
    mode_t mode;
  } wants[] = {{"private", 0755}, {"private/secret", 0600}, {"private/inner", 0750}, {"private/inner/f", 0640},
               {"open", 0755},    {"open/all", 0644},       {"group", 0640},         {"docs", 0755},
               {"readonly", 0644}, {"setuid", 0755}};
  for (const auto& w : wants) EXPECT_EQ(lstatOf(dest / w.path).st_mode & 07777, w.mode) << w.path;
  EXPECT_EQ(readFile(dest / "private/secret"), "only mine\n");
  for (const char* p : {"private/inner", "open"})
    EXPECT_EQ(lstatOf(dest / p).st_mtime, lstatOf(src / p).st_mtime) << p;
  ASSERT_EQ(r.report.Kept.size(), 1u);
  EXPECT_THAT(r.report.Kept[0], ::testing::StartsWith("/private: kept its mode 0755 and time "));
  EXPECT_THAT(r.report.Kept[0], ::testing::HasSubstr("(the volume's: 0700, "));
}

// A folder this run did not make keeps its mode, owner and times, as the
// user had them, whatever the volume's folder of that name has; the
// volume's files go into it beside the user's, and a note says the two
// differ. Only folders the run made take the volume's mode and times.
TEST_F(ExtractFixture, AFolderThatWasThereKeepsItsModeAndTimes) {
  fs::create_directories(src / "private/made-here");
  writeFile(src / "private/from-volume", "the volume's\n");
  ::chmod((src / "private").c_str(), 0755);
  ::chmod((src / "private/made-here").c_str(), 0750);
  const struct timespec volume[2] = {{1500000000, 0}, {1500000000, 0}};
  ::utimensat(AT_FDCWD, (src / "private").c_str(), volume, 0);
  ::utimensat(AT_FDCWD, (src / "private/made-here").c_str(), volume, 0);
  fs::path img = image("-t ext4 -b 4096");
  const fs::path dest = tmp / "out";
  writeFile(dest / "private/mine", "the user's\n");
  ::chmod((dest / "private").c_str(), 0700);
  const struct timespec users[2] = {{1600000000, 123456789}, {1650000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dest / "private").c_str(), users, 0), 0);

  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    auto r = extract(img, dest);
    ::umask(before);
    ASSERT_TRUE(r.status) << r.status.error().text();
    const struct stat st = lstatOf(dest / "private");
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(readFile(dest / "private/mine"), "the user's\n");
    EXPECT_EQ(readFile(dest / "private/from-volume"), "the volume's\n");
    EXPECT_EQ(r.report.Kept, std::vector<std::string>{
                                 fmt::format("/private: kept its mode 0700 and time 2022-04-15T05:20:00Z (the volume's: "
                                             "{:04o}, 2017-07-14T02:40:00Z)",
                                             0755 & ~mask)});
  }
  // The folder the first run made inside it took the volume's.
  EXPECT_EQ(lstatOf(dest / "private/made-here").st_mtime, 1500000000);
  // A folder already as the volume has it is no note.
  ::chmod((dest / "private").c_str(), 0755);
  ::utimensat(AT_FDCWD, (dest / "private").c_str(), volume, 0);
  const mode_t before = ::umask(022);
  auto r = extract(img, dest);
  ::umask(before);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.report.Kept, std::vector<std::string>{});
}

// A source that asks for the extraction to stop once a large file's data
// is being read, as Ctrl-C would.
class InterruptingSource : public ext4ro::Source {
 public:
  InterruptingSource(int fd, std::stop_source& stop) : file_(fd), stop_(stop) {}
  ext4ro::ReadResult ReadAt(std::span<char> buf, std::int64_t off) const override {
    if (buf.size() >= (512 << 10)) stop_.request_stop();
    return file_.ReadAt(buf, off);
  }

 private:
  ext4ro::FileSource file_;
  std::stop_source& stop_;
};

// Interrupted in the middle of a file: the file of that name the user had
// stays as it was, and no temporary is left. Where the run had made folders
// by then (the workers race the stop), its record of them stays for the
// next run, which finishes them and leaves nothing of either.
TEST_F(ExtractFixture, AnInterruptedRunLeavesTheUsersFileAndNoTemporary) {
  fs::path img = image("-t ext4 -b 4096");
  const fs::path dest = tmp / "out";
  writeFile(dest / "docs/deep/big.bin", "the user's big file\n");
  sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
  std::stop_source stop;
  InterruptingSource s(fd.get(), stop);
  auto r = Extract(s, static_cast<std::int64_t>(fs::file_size(img)), dest.string(), {}, {}, stop.get_token());
  ASSERT_TRUE(stop.stop_requested());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "interrupted");
  EXPECT_EQ(readFile(dest / "docs/deep/big.bin"), "the user's big file\n");
  EXPECT_EQ(shOut("find '" + dest.string() + "' -name '.vorn-extract-*' ! -name '*.dirs' ! -name '*.lock'"), "");
  (void)extract(img, dest);
  EXPECT_EQ(shOut("find '" + dest.string() + "' -name '.vorn-extract-*'"), "");
}

// A crafted directory that holds a symlink to a folder outside the
// destination and a folder of the same name with a file in it: the file
// never lands outside, whichever comes first and whatever an earlier
// extraction left there.
TEST_F(ExtractFixture, SameNameSymlinkAndFolderDoNotEscape) {
  fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  fs::remove_all(src);
  fs::create_directories(src / "escape_dir");
  writeFile(src / "escape_dir/payload", "should stay inside\n");
  fs::create_symlink(outside, src / "escape_lnk");
  fs::path img = image("-t ext4 -b 4096 -O ^metadata_csum");
  // Rename the folder's entry to the link's name, in place.
  std::string bytes = readFile(img);
  std::string from = std::string("\x0a\x02") + "escape_dir", to = std::string("\x0a\x02") + "escape_lnk";
  auto at = bytes.find(from);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, from.size(), to);
  writeFile(img, bytes);
  fs::path dest = tmp / "out";
  for (int run = 0; run < 2; run++) {
    if (run == 1) {  // as if an earlier extraction left the link there
      fs::remove_all(dest / "escape_lnk");
      fs::create_symlink(outside, dest / "escape_lnk");
    }
    auto r = extract(img, dest);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_TRUE(fs::is_empty(outside)) << run;
    EXPECT_THAT(r.report.Skipped, ::testing::Contains("/escape_lnk: a second entry of this name in the same directory"));
  }
}

// Small files and folders kept inside their inodes are refused one by one,
// each listed; the rest comes out.
TEST_F(ExtractFixture, InodesKeptInlineAreRefusedOneByOne) {
  fs::path img = image("-t ext4 -O inline_data");
  auto r = extract(img, tmp / "out");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.report.Skipped, ::testing::IsSupersetOf({"/readonly: cannot copy: unsupported: inline data",
                                                          "/docs: cannot list: unsupported: inline data"}));
  EXPECT_FALSE(fs::exists(tmp / "out/readonly"));
  EXPECT_TRUE(readFile(tmp / "out/sparse") == readFile(src / "sparse"));
  EXPECT_EQ(fs::read_symlink(tmp / "out/fast-link"), "docs/readme.txt");
  EXPECT_GE(r.report.Failed, 1);
  EXPECT_FALSE(Incomplete(r.report));
}

// A file whose data lies past the end of a cut image: skipped as a short
// read and removed, counted as a failure; the rest still comes out.
TEST_F(ExtractFixture, TruncatedImageSkipsTheFileItCannotRead) {
  fs::path img = image("-t ext4 -b 4096");
  std::string bytes = readFile(img);
  // Cut in the middle of big.bin's data: find its first bytes in the image.
  std::string big = readFile(src / "docs/deep/big.bin");
  auto at = bytes.find(big.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  writeFile(img, bytes.substr(0, at + 100000));
  auto r = extract(img, tmp / "out");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.report.Skipped, ::testing::Contains("/docs/deep/big.bin: cannot copy: short read"));
  EXPECT_FALSE(fs::exists(tmp / "out/docs/deep/big.bin"));  // never left cut short
  // (files whose data lies after the cut too)
  EXPECT_GE(r.report.Failed, 1);
  EXPECT_EQ(r.report.FirstFailed, "/docs/deep/big.bin: cannot copy: short read");
  ASSERT_FALSE(Incomplete(r.report));
  // (and a folder that cannot be listed: so entries, not files)
  EXPECT_EQ(Incomplete(r.report).error().text(),
            fmt::format("{} entries could not be extracted: {} is incomplete, first: /docs/deep/big.bin: cannot copy: "
                        "short read",
                        r.report.Failed, (tmp / "out").string()))
      << ::testing::PrintToString(r.report.Skipped);
  // A file of that name that was there stays as it was.
  writeFile(tmp / "again/docs/deep/big.bin", "the user's big file\n");
  r = extract(img, tmp / "again");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.report.Skipped, ::testing::Contains("/docs/deep/big.bin: cannot copy: short read"));
  EXPECT_EQ(readFile(tmp / "again/docs/deep/big.bin"), "the user's big file\n");
  EXPECT_EQ(shOut("find '" + (tmp / "again").string() + "' -name '.vorn-extract-*'"), "");
}

// A destination on the image's own mount (the loop device reading it, or
// the disk that is the image) is known, through the kernel's device table;
// one elsewhere is not taken for it.
TEST(DestOnImage, TheImagesOwnMountIsKnown) {
  TempDir tmp;
  const fs::path img = tmp / "vol.img", other = tmp / "other.img";
  writeFile(img, "an image\n");
  writeFile(other, "another\n");
  struct stat here {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &here), 0);
  const fs::path table = tmp / "sys/dev/block" / fmt::format("{}:{}", major(here.st_dev), minor(here.st_dev)) / "loop";
  fs::create_directories(table);
  sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
  const std::string sysRoot = (tmp / "sys").string();
  EXPECT_FALSE(DestOnImage(fd.get(), (tmp / "out").string(), sysRoot));  // no loop device there
  writeFile(table / "backing_file", other.string() + "\n");
  EXPECT_FALSE(DestOnImage(fd.get(), (tmp / "out").string(), sysRoot));
  writeFile(table / "backing_file", img.string() + "\n");
  EXPECT_TRUE(DestOnImage(fd.get(), (tmp / "out/not/yet/there").string(), sysRoot));
  EXPECT_TRUE(DestOnImage(fd.get(), tmp.path().string(), sysRoot));
  EXPECT_FALSE(DestOnImage(fd.get(), "/proc/self", sysRoot));
}

// An image cut inside a slow symlink's target: the link is not made to
// the part of its target that was read, it is listed.
TEST_F(ExtractFixture, ASymlinkTargetCutShortIsListedNotMade) {
  fs::path img = image("-t ext4 -b 4096");
  const std::string bmap = shOut("debugfs -R 'bmap /slow-link 0' '" + img.string() + "' 2>/dev/null");
  const std::uint64_t block = std::stoull(bmap);
  ASSERT_GT(block, 0u);
  fs::resize_file(img, block * 4096 + 50);
  auto r = extract(img, tmp / "out");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.report.Skipped, ::testing::Contains("/slow-link: cannot read symlink: short read (50 of the target's 97 bytes)"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "out/slow-link")));
  EXPECT_FALSE(fs::exists(tmp / "out/slow-link.symlink"));
  EXPECT_FALSE(Incomplete(r.report));
}

}  // namespace
}  // namespace vorn::exports
