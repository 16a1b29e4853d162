// A text as a double-quoted literal, every byte that cannot be shown escaped.
#pragma once

#include <string>
#include <string_view>

namespace vorn::text {

// s in double quotes: `"` and `\` get a backslash; \a \b \f \n \r \t \v;
// other ASCII controls and DEL as \xHH; each byte of an invalid UTF-8
// sequence as \xHH; other non-printable code points as \uHHHH or
// \UHHHHHHHH (NBSP is \u00a0); printable Unicode (emoji included) unchanged.
std::string quote(std::string_view s);

// Text from outside (the service, an export) as it may be shown on a
// terminal: printable characters as they are; control characters, invalid
// UTF-8 and other unprintable code points escaped as quote escapes them (no
// quotes around). Text that went through it once stays as it is.
std::string displayText(std::string_view s);

// The same, appended to out.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace vorn::text
