// Extraction of filesystems that mke2fs made from folders written here,
// checked against the folder itself and against `debugfs rdump` of the
// same image with `diff -r --no-dereference`.
#include "cli/internal/exports/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "tests/support/bundle.hpp"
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

  fs::path image(const std::string& opts, const std::string& name = "fs.img") {
    fs::path img = tmp / name;
    EXPECT_EQ(sh("truncate -s 64M " + img.string() + " && mke2fs -q -F " + opts + " -d " + src.string() + " " +
                  img.string() + " >/dev/null 2>&1"),
              0);
    return img;
  }

  ExtractResult extract(const fs::path& img, const fs::path& dest, std::vector<std::string>* logged = nullptr) {
    sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
    ext4ro::FileSource s(fd.get());
    return Extract(s, static_cast<std::int64_t>(fs::file_size(img)), dest.string(), {},
                   [&](const std::string& m) {
                     if (logged) logged->push_back(m);
                   });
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

TEST_F(ExtractFixture, SecondRunReplacesFilesAndReusesFolders) {
  fs::path img = image("-t ext4 -b 4096");
  fs::path dest = tmp / "out";
  ASSERT_TRUE(extract(img, dest).status);
  writeFile(dest / "docs/readme.txt", "changed since\n");
  fs::remove(dest / "fast-link");
  fs::create_directories(dest / "fast-link/not-empty");  // a folder where a link belongs
  std::vector<std::string> logged;
  auto r = extract(img, dest, &logged);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(readFile(dest / "docs/readme.txt"), "what the volume holds\n");
  EXPECT_EQ(readFile(dest / "fast-link.symlink"), "docs/readme.txt\n");
  EXPECT_THAT(logged, ::testing::Contains("/fast-link: symlinks are not supported here; wrote " +
                                          (dest / "fast-link").string() + ".symlink naming docs/readme.txt"));
  EXPECT_EQ(r.report.Symlinks, 2);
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

TEST_F(ExtractFixture, InlineDataIsRefusedUpFront) {
  fs::path img = image("-t ext4 -O inline_data");
  auto r = extract(img, tmp / "out");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(),
            "the image does not hold a readable ext4 filesystem: unsupported: inline data (files kept inside their inodes)");
  EXPECT_FALSE(fs::exists(tmp / "out"));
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
  EXPECT_EQ(Incomplete(r.report).error().text(),
            fmt::format("{} files could not be extracted: {} is incomplete, first: /docs/deep/big.bin: cannot copy: "
                        "short read",
                        r.report.Failed, (tmp / "out").string()));
}

}  // namespace
}  // namespace vorn::exports
