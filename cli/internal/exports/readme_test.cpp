#include "cli/internal/exports/readme.hpp"

#include <gtest/gtest.h>

namespace vorn::exports {
namespace {

TEST(MountInstructions, WithAndWithoutAFooter) {
  EXPECT_EQ(MountInstructions("vol1.img", false),
            "Windows: vorn export open ... --out vol1.vhd --vhd  (adds a VHD footer), then\n"
            "         Disk Management > Action > Attach VHD, read-only; the disk appears\n"
            "         with the letters and filesystem you gave it (NTFS, exFAT, ...).\n"
            "macOS:   hdiutil attach -imagekey diskimage-class=CRawDiskImage -readonly vol1.img\n"
            "         (a filesystem macOS knows mounts by itself; otherwise the disk\n"
            "         appears in Disk Utility).\n"
            "Linux:   sudo losetup -rfP --show vol1.img   then mount the partition it prints\n"
            "         (or the whole device) read-only: sudo mount -o ro /dev/loop0p1 /mnt\n");
  EXPECT_EQ(MountInstructions("/tmp/disk.vhd", true),
            "Windows: /tmp/disk.vhd carries a VHD footer: Disk Management > Action > Attach VHD, read-only; the disk appears\n"
            "         with the letters and filesystem you gave it (NTFS, exFAT, ...).\n"
            "macOS:   hdiutil attach -imagekey diskimage-class=CRawDiskImage -readonly /tmp/disk.vhd\n"
            "         (a filesystem macOS knows mounts by itself; otherwise the disk\n"
            "         appears in Disk Utility).\n"
            "Linux:   sudo losetup -rfP --show /tmp/disk.vhd   then mount the partition it prints\n"
            "         (or the whole device) read-only: sudo mount -o ro /dev/loop0p1 /mnt\n");
}

TEST(MountInstructions, VHDNameOfTheImage) {
  struct Case {
    const char* image;
    const char* vhd;
  };
  const Case cases[] = {
      {"vol1.img", "--out vol1.vhd --vhd"},
      {"disk", "--out disk.vhd --vhd"},
      {"disk.raw", "--out disk.raw.vhd --vhd"},
      {"a.img.img", "--out a.img.vhd --vhd"},
      {".img", "--out .vhd --vhd"},
  };
  for (const auto& c : cases) EXPECT_NE(MountInstructions(c.image, false).find(c.vhd), std::string::npos) << c.image;
}

}  // namespace
}  // namespace vorn::exports
