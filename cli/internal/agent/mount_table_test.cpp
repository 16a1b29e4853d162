/*
 * Feeds parseMountTable a sample table that mixes wanted and unwanted lines and compares the JSON
 * of what remains.
 */
#include "cli/internal/agent/mount_table.hpp"

#include <gtest/gtest.h>

namespace vorn::agent {
namespace {

TEST(MountTable, OnlyFoldersInsideTheRoot) {
  const std::string root = "/Users/me/Vornvale";
  // Three lines survive: media, the nfs view and bare, whose type has no comma after it. The
  // others fall away because they are mounted at /, at the root itself or under VornvaleX, have a
  // parenthesis before " on ", or have no mount point at all.
  std::string out =
      "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
      "//vorn@vorn-7.localhost:4450/media on /Users/me/Vornvale/media (smbfs, nodev, nosuid, mounted by me)\n"
      "127.0.0.1:/view-tt-1 on /Users/me/Vornvale/media-view-tt-1 (nfs, nodev, nosuid, read-only)\n"
      "//x@h:1/root on /Users/me/Vornvale (smbfs, nodev)\n"
      "//x@h:1/other on /Users/me/VornvaleX/a (smbfs)\n"
      "odd (line) on /Users/me/Vornvale/odd\n"
      "//x@h:1/bare on /Users/me/Vornvale/bare (smbfs)\n"
      "no mount point here\n";
  auto e = parseMountTable(out, root);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(mountEntriesJSON(e),
            json::parse(R"([
      {"source":"//vorn@vorn-7.localhost:4450/media","mountpoint":"/Users/me/Vornvale/media","fstype":"smbfs","name":"media"},
      {"source":"127.0.0.1:/view-tt-1","mountpoint":"/Users/me/Vornvale/media-view-tt-1","fstype":"nfs","name":"media-view-tt-1"},
      {"source":"//x@h:1/bare","mountpoint":"/Users/me/Vornvale/bare","fstype":"smbfs","name":"bare"}])"));
}

}  // namespace
}  // namespace vorn::agent
