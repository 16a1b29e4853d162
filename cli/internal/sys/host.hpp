// Facts about this computer that requests carry.
#pragma once

#include <string>

namespace vorn::sys {

// This computer's host name up to its first "." ("" when it cannot be read):
// what a sign-in names the computer by.
std::string shortHostName();

}  // namespace vorn::sys
