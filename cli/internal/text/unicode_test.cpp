#include "cli/internal/text/unicode.hpp"

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc2\xa0x", 0xA0, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", kRuneError, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Invalid: one byte at a time.
      {"\x80", kRuneError, 1},
      {"\xbf", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},
      {"\xc2", kRuneError, 1},
      {"\xc2\x41", kRuneError, 1},
      {"\xe0\x80\x80", kRuneError, 1},
      {"\xe0\x9f\xbf", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},
      {"\xe2\x82\x41", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},
      {"\xed\xbf\xbf", kRuneError, 1},
      {"\xf0\x80\x80\x80", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xf0\x9f\x98", kRuneError, 1},
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune r = decodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(std::string(c.in));
  }
}

TEST(DecodeLastRune, FromTheEnd) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"ab", 'b', 1},
      {"a\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"a\x82\xac", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},
      {"\x80\x80\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82\xac\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune r = decodeLastRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(std::string(c.in));
  }
}

TEST(AppendRune, EncodesAndReplacesBadRunes) {
  struct Case {
    char32_t rune;
    std::string_view want;
  };
  const Case cases[] = {
      {'A', "A"},
      {0xE9, "\xc3\xa9"},
      {0x20AC, "\xe2\x82\xac"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendRune(out, c.rune);
    EXPECT_EQ(out, c.want) << std::hex << static_cast<unsigned>(c.rune);
  }
}

TEST(UTF8, CountValidateAndRepair) {
  struct Case {
    std::string_view in;
    std::size_t runes;
    bool valid;
    std::string_view repaired;  // with "?" as replacement
  };
  const Case cases[] = {
      {"", 0, true, ""},
      {"hello", 5, true, "hello"},
      {"h\xc3\xa9llo", 5, true, "h\xc3\xa9llo"},
      {"\xf0\x9f\x98\x80!", 2, true, "\xf0\x9f\x98\x80!"},
      {"a\xff", 2, false, "a?"},
      {"a\xff\xfe" "b", 4, false, "a?b"},          // one replacement per run
      {"a\xe2\x82", 3, false, "a?"},               // a truncated sequence is one run
      {"\xff" "a\xff", 3, false, "?a?"},
      {"\xed\xa0\x80", 3, false, "?"},
      {"\xc3\xa9\xc3", 2, false, "\xc3\xa9?"},
  };
  for (const auto& c : cases) {
    auto name = testing::PrintToString(std::string(c.in));
    EXPECT_EQ(runeCount(c.in), c.runes) << name;
    EXPECT_EQ(validUTF8(c.in), c.valid) << name;
    EXPECT_EQ(toValidUTF8(c.in, "?"), c.repaired) << name;
  }
  EXPECT_EQ(toValidUTF8("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

TEST(IsSpace, GoWhiteSpaceSet) {
  const char32_t spaces[] = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2000,
                             0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : spaces) EXPECT_TRUE(isSpace(r)) << std::hex << static_cast<unsigned>(r);
  const char32_t others[] = {0, 'a', 0x1C, 0x7F, 0x84, 0xAD, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, kRuneError};
  for (char32_t r : others) EXPECT_FALSE(isSpace(r)) << std::hex << static_cast<unsigned>(r);
}

TEST(IsPrint, CategoriesLMNPSAndASCIISpace) {
  const char32_t printable[] = {
      ' ', '~', 'a', 0xA1, 0xE9, 0x301 /* combining mark */, 0x37E /* Greek question mark */,
      0x5D0 /* Hebrew */, 0x660 /* Arabic digit */, 0x20AC, 0x2603, 0x3042, 0x4E00, 0x9FFF,
      0xAC00, 0xFB01, 0xFFFD, 0x10000, 0x1F600, 0x1F9D1, 0x1FAE8 /* Unicode 15 */, 0x20000,
      0x31350 /* CJK Ext. H, Unicode 15 */, 0xE0100 /* variation selector */};
  for (char32_t r : printable) EXPECT_TRUE(isPrint(r)) << std::hex << static_cast<unsigned>(r);
  const char32_t notPrintable[] = {
      0, '\t', 0x1F, 0x7F, 0x80, 0x9F, 0xA0, 0xAD, 0x378 /* unassigned */, 0x61C, 0x1680, 0x2000,
      0x200B, 0x200D, 0x2028, 0x2029, 0x202F, 0x2060, 0x3000, 0xD800, 0xE000, 0xFEFF, 0xFFFE,
      0x1FAFF /* unassigned */, 0xE0001, 0xF0000, 0x10FFFF, 0x110000};
  for (char32_t r : notPrintable) EXPECT_FALSE(isPrint(r)) << std::hex << static_cast<unsigned>(r);
}

TEST(TrimSpace, UnicodeWhiteSpaceBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t a b \r\n", "a b"},
      {"\v\fx\v\f", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                // NBSP, ideographic space
      {"\xc2\x85x\xe2\x80\xa9", "x"},                // NEL, paragraph separator
      {"\xe2\x80\x80\xe2\x80\x8a" "x", "x"},         // U+2000, U+200A
      {" \xc2\xa0 ", ""},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space stays
      {"\xef\xbb\xbf" "x", "\xef\xbb\xbf" "x"},                    // byte-order mark stays
      {" \xff" "x\xa0 ", "\xff" "x\xa0"},            // invalid bytes are not space
      {"a\xc2", "a\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(EqualFold, UnicodeSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"ZO\u00cb@example.COM", "Zo\u00eb@Example.com", true},
      {"ann@EXAMPLE.com", "Ann@example.com", true},
      {"\u212a", "k", true},                  // KELVIN SIGN
      {"\u017f", "S", true},                  // long s
      {"\u03a3", "\u03c2", true},             // capital and final sigma
      {"\u1e9e", "\u00df", true},             // capital and small sharp s
      {"\u0130", "i", false},                 // dotted capital I folds only in full or Turkish folding
      {"Zoe", "Zo\u00eb", false},
      {"ab", "abc", false},
      {"\xff", "\xfe", true},                 // invalid bytes compare as U+FFFD
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_EQ(simpleFold(U'\u00cb'), U'\u00eb');
  EXPECT_EQ(simpleFold(U'\U00010400'), U'\U00010428');  // DESERET
  EXPECT_EQ(simpleFold(U'7'), U'7');
}

}  // namespace
}  // namespace vorn::text
