/*
 * Checks parentDir against a table of plain strings, and checkPrivateDir against real entries in a
 * fresh temporary folder. The second test makes a folder, a file and a link to the folder, tries
 * each of them, then changes the folder's mode to see each loosened one refused. The contents are
 * removed before the root, because rmdir needs an empty folder.
 */
#include "cli/internal/sys/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vorn::sys {
namespace {

TEST(ParentDir, Table) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"name", "."},     {"", "."},          {"/name", "/"},          {"/", "/"},
      {"a/b", "a"},      {"/a/b/c", "/a/b"}, {"a/b/", "a/b"},         {"./x", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(parentDir(c.path), c.want) << c.path;
}

TEST(CheckPrivateDir, OnlyARealFolderOfOursClosedToOthers) {
  char tmpl[] = "/tmp/vorn-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string dir = root + "/d", file = root + "/f", link = root + "/l";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);

  EXPECT_TRUE(checkPrivateDir(dir, "socket folder"));
  // A Status is true on success, so an unexpected pass gives "" here and fails the comparison with
  // the wanted message.
  auto refused = [](const Status& st) { return st ? std::string() : st.error().text(); };
  EXPECT_EQ(refused(checkPrivateDir(link, "socket folder")), "socket folder " + link + " is a symbolic link");
  EXPECT_EQ(refused(checkPrivateDir(file, "folder")), "folder " + file + " is not a folder");
  EXPECT_NE(refused(checkPrivateDir(root + "/none", "folder")), "");
  // 0750 opens the folder to group alone, 0705 to others alone and 0777 to both, so each half of
  // the mask is tried by itself.
  for (mode_t mode : {0750, 0705, 0777}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(refused(checkPrivateDir(dir, "folder")),
              "folder " + dir + " is open to group or others (mode " + octal + "); fix with: chmod 700 " + dir);
  }
  ::unlink(link.c_str());
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  ::rmdir(root.c_str());
}

}  // namespace
}  // namespace vorn::sys
