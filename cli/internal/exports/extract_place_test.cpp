// Placing on a destination that takes two of the volume's names for one.
//
// The destination here is casefoldfs (tests/casefoldfs), a FUSE file system
// mounted by the test over a folder, that folds names differing only in
// ASCII case together as a Mac's or a Windows drive's file system does, and
// on request makes no symlinks, as a FAT drive. The kernel looks every name
// up through it, so whatever call places an entry (a no-replace rename, an
// exclusive create, mkdir, symlink) meets the entry its name folds to, as it
// would on such a disk; what the folder underneath holds is what came out.
#include "cli/internal/exports/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cli/internal/sys/fd.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/extract_image.hpp"

namespace vorn::exports {
namespace {

using ::testing::Contains;
using namespace testing;

// casefoldfs mounted at `at` over `backing` while it lives.
class CaseFoldMount {
 public:
  CaseFoldMount(const fs::path& backing, const fs::path& at, bool noSymlinks) : at_(at) {
#ifdef VORN_CASEFOLDFS
    fs::create_directories(backing);
    fs::create_directories(at);
    // Without -f it returns once the mount is in place (or failed).
    if (sh(fmt::format("'{}' {}'{}' '{}' -s >/dev/null 2>&1", VORN_CASEFOLDFS, noSymlinks ? "--nosymlinks " : "",
                       backing.string(), at.string())) != 0)
      return;
    struct stat here {}, above {};
    mounted_ = ::stat(at.c_str(), &here) == 0 && ::stat(at.parent_path().c_str(), &above) == 0 &&
               here.st_dev != above.st_dev;
#else
    (void)backing, (void)noSymlinks;
#endif
  }
  ~CaseFoldMount() {
    if (mounted_) sh("fusermount3 -u '" + at_.string() + "' >/dev/null 2>&1 || umount -l '" + at_.string() + "'");
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

class ExtractCaseFolding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("mke2fs")) GTEST_SKIP() << "e2fsprogs is not installed";
#ifndef VORN_CASEFOLDFS
    GTEST_SKIP() << "casefoldfs was not built (libfuse3-dev is not installed)";
#endif
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !have("fusermount3")) GTEST_SKIP() << "no FUSE here";
    src = tmp / "src";
  }

  fs::path image() {
    const fs::path img = tmp / "fs.img";
    EXPECT_EQ(sh("truncate -s 16M '" + img.string() + "' && mke2fs -q -F -t ext4 -d '" + src.string() + "' '" +
                 img.string() + "' >/dev/null 2>&1"),
              0);
    return img;
  }

  // The names of the folder at path of the image, in the order the walk meets them.
  static std::vector<std::string> listing(const fs::path& img, const std::string& path) {
    sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
    ext4ro::FileSource s(fd.get());
    auto fsys = ext4ro::FS::Open(s, static_cast<std::int64_t>(fs::file_size(img)));
    std::uint32_t num = ext4ro::kRootInode;
    std::vector<std::string> names;
    for (std::string rest = path;;) {
      const auto entries = fsys->Inode(num)->ReadDir().value();
      names.clear();
      for (const auto& e : entries) names.push_back(e.Name);
      if (rest.empty()) return names;
      const std::string name = rest.substr(0, rest.find('/'));
      rest = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
      for (const auto& e : entries)
        if (e.Name == name) num = e.Inode;
    }
  }

  // Of names, the one the walk meets first in the folder listed.
  static std::string first(const std::vector<std::string>& listed, const std::vector<std::string>& names) {
    return *std::min_element(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return std::find(listed.begin(), listed.end(), a) < std::find(listed.begin(), listed.end(), b);
    });
  }

  static std::string taken(const std::string& path, const std::string& other) {
    return path + ": the destination already holds " + other +
           " under this name (names differing only in case?)";
  }

  ExtractResult extract(const fs::path& img, const fs::path& dest, std::vector<std::string>* logged = nullptr) {
    return vorn::testing::extractImage(img, dest, logged);
  }

  TempDir tmp;
  fs::path src;
};

// Of the volume's names that fold together, the one the walk meets first
// is kept and each other is listed with it, exit code 1's failure: files,
// symlinks and folders (whose contents stay out with them). A file or
// folder that was there before the run is replaced or reused as on any
// disk, but only once.
TEST_F(ExtractCaseFolding, NamesTheDestinationFoldsTogetherAreListedTheFirstKept) {
  writeFile(src / "Readme", "Readme\n");
  writeFile(src / "README", "README\n");
  writeFile(src / "Notes", "Notes\n");
  writeFile(src / "NOTES", "NOTES\n");
  writeFile(src / "Docs/a", "Docs/a\n");
  writeFile(src / "docs/a", "docs/a\n");
  writeFile(src / "docs/b", "docs/b\n");
  writeFile(src / "shared/x", "shared/x\n");
  writeFile(src / "SHARED/y", "SHARED/y\n");
  fs::create_symlink("Readme", src / "Link");
  writeFile(src / "link", "link\n");
  writeFile(src / "Mixed", "a file\n");
  writeFile(src / "mixed/z", "in a folder\n");
  const fs::path img = image();
  const fs::path back = tmp / "back", mnt = tmp / "mnt";
  // What the user had: a file and a folder that fold with the volume's.
  writeFile(back / "out/notes", "the user's notes\n");
  writeFile(back / "out/Shared/user.txt", "the user's\n");
  CaseFoldMount m(back, mnt, false);
  if (!m.mounted()) GTEST_SKIP() << "casefoldfs could not be mounted here";

  auto r = extract(img, mnt / "out");
  ASSERT_TRUE(r.status) << r.status.error().text();
  const auto root = listing(img, "");
  std::vector<std::string> want;
  std::map<std::string, std::string> kept;  // the folded name, the volume's name kept
  for (std::vector<std::string> group : std::vector<std::vector<std::string>>{
           {"Readme", "README"}, {"Notes", "NOTES"}, {"Docs", "docs"}, {"shared", "SHARED"}, {"Link", "link"}}) {
    const std::string one = first(root, group);
    kept[group[1]] = one;
    for (const auto& other : group)
      if (other != one) want.push_back(taken("/" + other, "/" + one));
  }
  for (const auto& item : want) EXPECT_THAT(r.report.Skipped, Contains(item));
  // A folder is made when the walk meets it: which of a folder and a file
  // is kept depends on whether the file was placed by then; one is listed.
  const bool folderKept = fs::is_directory(back / "out/mixed");
  EXPECT_THAT(r.report.Skipped, Contains(folderKept ? taken("/Mixed", "/mixed") : taken("/mixed", "/Mixed")));
  EXPECT_EQ(folderKept ? readFile(back / "out/mixed/z") : readFile(back / "out/Mixed"),
            folderKept ? "in a folder\n" : "a file\n");
  EXPECT_EQ(r.report.Failed, static_cast<std::int64_t>(want.size()) + 1) << ::testing::PrintToString(r.report.Skipped);
  EXPECT_FALSE(Incomplete(r.report));

  // Underneath, one entry for each name, the first's.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(back / "out"))
    if (!e.path().filename().string().starts_with(".vorn-extract-")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<std::string> wantNames = {kept["README"], "Shared",     kept["docs"],
                                        kept["link"],   "notes",      "lost+found",
                                        folderKept ? "mixed" : "Mixed"};
  std::sort(wantNames.begin(), wantNames.end());
  EXPECT_EQ(names, wantNames);
  EXPECT_EQ(readFile(back / "out" / kept["README"]), kept["README"] + "\n");
  EXPECT_EQ(readFile(back / "out/notes"), kept["NOTES"] + "\n");  // the user's, replaced once
  EXPECT_EQ(readFile(back / "out" / kept["docs"] / "a"), kept["docs"] + "/a\n");
  EXPECT_EQ(fs::exists(back / "out" / kept["docs"] / "b"), kept["docs"] == "docs");
  EXPECT_EQ(readFile(back / "out/Shared/user.txt"), "the user's\n");
  EXPECT_EQ(fs::exists(back / "out/Shared/x"), kept["SHARED"] == "shared");
  EXPECT_EQ(fs::exists(back / "out/Shared/y"), kept["SHARED"] == "SHARED");
  if (kept["link"] == "Link") EXPECT_EQ(fs::read_symlink(back / "out/Link"), "Readme");
  else EXPECT_EQ(readFile(back / "out/link"), "link\n");
  // Readme, Notes, Docs/a, shared/x, Link, Mixed or mixed/z, and docs/b where docs was first.
  EXPECT_EQ(r.report.Files + r.report.Symlinks, 6 + (kept["docs"] == "docs" ? 1 : 0));
}

// Where no symlink can be made, a symlink X is saved as the file
// X.symlink: a file of the volume named X.symlink and that file take one
// name, and the first is kept the same way.
TEST_F(ExtractCaseFolding, ASymlinkSavedAsAFileMeetsTheVolumesFileOfThatName) {
  fs::create_directories(src);
  fs::create_symlink("target-of-x", src / "X");
  writeFile(src / "X.symlink", "the volume's own\n");
  fs::create_symlink("target-of-y", src / "Y");
  const fs::path img = image();
  const fs::path back = tmp / "back", mnt = tmp / "mnt";
  CaseFoldMount m(back, mnt, true);
  if (!m.mounted()) GTEST_SKIP() << "casefoldfs could not be mounted here";

  std::vector<std::string> logged;
  auto r = extract(img, mnt / "out", &logged);
  ASSERT_TRUE(r.status) << r.status.error().text();
  const bool linkFirst = first(listing(img, ""), {"X", "X.symlink"}) == "X";
  EXPECT_EQ(r.report.Skipped, std::vector<std::string>{linkFirst ? taken("/X.symlink", "/X")
                                                                 : taken("/X", "/X.symlink")});
  EXPECT_EQ(r.report.Failed, 1);
  EXPECT_EQ(readFile(back / "out/X.symlink"), linkFirst ? "target-of-x\n" : "the volume's own\n");
  EXPECT_EQ(readFile(back / "out/Y.symlink"), "target-of-y\n");
  EXPECT_EQ(r.report.Symlinks, linkFirst ? 2 : 1);
  EXPECT_EQ(r.report.Files, linkFirst ? 0 : 1);
  EXPECT_THAT(logged, Contains("/Y: symlinks are not supported here; wrote " + (mnt / "out").string() +
                               "/Y.symlink naming target-of-y"));
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("symlinks are not supported here") != std::string::npos; }),
            linkFirst ? 2 : 1);
}

}  // namespace
}  // namespace vorn::exports
