// Go's %q (strconv.Quote): a text as a double-quoted literal.
#pragma once

#include <string>
#include <string_view>

namespace vorn::text {

// s in double quotes: `"` and `\` get a backslash; \a \b \f \n \r \t \v;
// other ASCII controls and DEL as \xHH; each byte of an invalid UTF-8
// sequence as \xHH; other non-printable code points as \uHHHH or
// \UHHHHHHHH (NBSP is \u00a0); printable Unicode (emoji included) unchanged.
std::string quote(std::string_view s);

// The same, appended to out.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace vorn::text
