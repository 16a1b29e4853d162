// Go's %q for the texts this library puts in its messages.
#pragma once

#include <string>
#include <string_view>

namespace vorn::exports {

// s in double quotes; backslash, quote and non-printable characters escaped
// (\a \b \f \n \r \t \v, \xNN for a byte that is not UTF-8, \uNNNN otherwise).
std::string quote(std::string_view s);

}  // namespace vorn::exports
