#include "cli/internal/text/ascii.hpp"

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

TEST(ASCIICase, ChangesOnlyASCIILetters) {
  struct Case {
    std::string in, lower, upper;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "", ""},
           {"Content-Type", "content-type", "CONTENT-TYPE"},
           {"azAZ09", "azaz09", "AZAZ09"},
           // The neighbours of the letters stay: @ [ ` { and the bit that
           // separates the cases does not make them letters.
           {"@[`{_^~", "@[`{_^~", "@[`{_^~"},
           // UTF-8 is kept byte for byte: É, the KELVIN SIGN, LONG S.
           {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
           {"\xE2\x84\xAA" "k", "\xE2\x84\xAA" "k", "\xE2\x84\xAA" "K"},
           {"\xC5\xBF" "s", "\xC5\xBF" "s", "\xC5\xBF" "S"},
           {std::string("a\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
           {"\xff\x80", "\xff\x80", "\xff\x80"},
       }) {
    EXPECT_EQ(asciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(asciiUpper(c.in), c.upper) << c.in;
  }
}

TEST(ASCIICase, EqualsIgnoringASCIICase) {
  struct Case {
    std::string a, b;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "", true},
           {"aes-128-CBC", "AES-128-cbc", true},
           {"TRUE", "true", true},
           {"true", "true ", false},
           {"tru", "true", false},
           {"@", "`", false},
           {"[", "{", false},
           {"k", "\xE2\x84\xAA", false},
           {"\xC3\x89", "\xC3\xA9", false},
       }) {
    EXPECT_EQ(iequalsASCII(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(iequalsASCII(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace vorn::text
