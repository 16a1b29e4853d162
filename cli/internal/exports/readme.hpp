// What the recipient of an export reads: README.txt of every part (what it
// holds, how it is protected, the commands that verify and open it), and the
// steps that attach a disk image on each operating system, printed after an
// image is written and repeated in the README of an iSCSI volume's export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/exports/format.hpp"

namespace vorn::exports {

// Where the recipient gets vorn and reads about the format.
inline constexpr std::string_view kWebSite = "https://vornvale.io";

// README.txt of the part whose manifest is m (its `part` says which; a number
// outside 1..parts reads as part 1).
std::string Readme(const Manifest& m);

// A non-negative number with a comma before every group of three digits from
// the right: 1234567 → "1,234,567".
std::string commas(std::int64_t n);

// The attach instructions for the image file named `image`, one line feed
// after each line (Windows, macOS, Linux). vhd says whether the image
// already carries a VHD footer; without one, the Windows entry first names
// the open command that writes it again with a footer, as <image less
// ".img">.vhd.
std::string MountInstructions(std::string_view image, bool vhd);

}  // namespace vorn::exports
