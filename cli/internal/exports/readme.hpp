// What the recipient of an export reads: the steps that attach a disk image
// on each operating system, printed after an image is written and repeated
// in the README of an iSCSI volume's export.
#pragma once

#include <string>
#include <string_view>

namespace vorn::exports {

// The attach instructions for the image file named `image`, one line feed
// after each line (Windows, macOS, Linux). vhd says whether the image
// already carries a VHD footer; without one, the Windows entry first names
// the open command that writes it again with a footer, as <image less
// ".img">.vhd.
std::string MountInstructions(std::string_view image, bool vhd);

}  // namespace vorn::exports
