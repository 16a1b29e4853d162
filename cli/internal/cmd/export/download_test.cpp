#include "cli/internal/cmd/export/download.hpp"

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

TEST(DownloadNext, BySchemeAndPresentation) {
  exports::Listing l;
  l.volume = "docs";
  l.scheme = "none";
  EXPECT_EQ(downloadNext(l, "vorn-copy"),
            "the volume was not encrypted; no key is needed\n"
            "vorn export verify vorn-copy\n"
            "vorn export extract vorn-copy --to <folder>");
  l.scheme = "volume-key";
  EXPECT_EQ(downloadNext(l, "/tmp/c"),
            "the volume is encrypted; only its key file (the one the appliance ran with) opens it\n"
            "vorn export verify /tmp/c\n"
            "vorn export extract /tmp/c --key ~/.vorn/vorn-docs.key --to <folder>");
  l.scheme = "recipient";
  l.presentation_type = "iscsi";
  EXPECT_EQ(downloadNext(l, "c"),
            "sealed to your export key from `vorn export keygen`\n"
            "vorn export verify c\n"
            "vorn export open c --key ~/.vorn/export-<date>-<time>.key --out docs.img     # an iSCSI disk: the image, then "
            "attach it (--vhd for Windows)");
}

}  // namespace
}  // namespace vorn::cmd
