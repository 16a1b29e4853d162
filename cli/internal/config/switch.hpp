// The yes/no words of the settings.
#pragma once

#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::config {

// A yes/no setting as the user wrote it, in a command or a variable: "1",
// "true" and "yes" read as true, "0", "false" and "no" as false, in any letter
// case. Anything else is refused with "<what>: %q is not a yes/no value (1,
// true, yes; 0, false, no)", so a word that looks like an answer is never read
// as the other one.
sys::Result<bool> readSwitch(std::string_view what, std::string_view value);

}  // namespace vorn::config
