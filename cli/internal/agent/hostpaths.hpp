// Where the agent finds the macOS programs and files it uses (the keychain
// tool, sw_vers, sysctl, the mount tools). Each is a setting: the fixed
// system path, placed under the folder VORNVALE_SYSTEM_ROOT when that is set
// and not empty, so tests can stand fake programs in their place.
//
//   run(ctx, {.argv = {systemPath("/usr/bin/sw_vers"), "-productVersion"}});
#pragma once

#include <string>
#include <string_view>

namespace vorn::agent {

// `absolute` (a path starting with "/") under VORNVALE_SYSTEM_ROOT, or
// unchanged when the variable is unset or empty.
std::string systemPath(std::string_view absolute);

}  // namespace vorn::agent
