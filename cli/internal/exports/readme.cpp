#include "cli/internal/exports/readme.hpp"

#include <fmt/format.h>

namespace vorn::exports {

std::string MountInstructions(std::string_view image, bool vhd) {
  std::string_view base = image;
  if (base.ends_with(".img")) base.remove_suffix(4);
  const std::string vhdName = fmt::format("{}.vhd", base);
  const std::string lead = vhd ? fmt::format("{} carries a VHD footer: ", image)
                               : fmt::format("vorn export open ... --out {} --vhd  (adds a VHD footer), then\n         ",
                                             vhdName);
  return fmt::format(
      "Windows: {}Disk Management > Action > Attach VHD, read-only; the disk appears\n"
      "         with the letters and filesystem you gave it (NTFS, exFAT, ...).\n"
      "macOS:   hdiutil attach -imagekey diskimage-class=CRawDiskImage -readonly {}\n"
      "         (a filesystem macOS knows mounts by itself; otherwise the disk\n"
      "         appears in Disk Utility).\n"
      "Linux:   sudo losetup -rfP --show {}   then mount the partition it prints\n"
      "         (or the whole device) read-only: sudo mount -o ro /dev/loop0p1 /mnt\n",
      lead, image, image);
}

}  // namespace vorn::exports
