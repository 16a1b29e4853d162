// Facts about this computer that requests carry.
#pragma once

#include <string>
#include <string_view>

namespace vorn::sys {

// This computer's host name up to its first "." ("" when it cannot be read):
// what a sign-in names the computer by.
std::string shortHostName();

// The platform of this build, as the release index, the user agent and the
// version row name it: the product ships one build, for macOS on arm64,
// whatever machine compiled this copy.
inline constexpr std::string_view kPlatform = "darwin-arm64";

}  // namespace vorn::sys
