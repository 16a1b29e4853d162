#include "cli/internal/text/quote.hpp"

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(Quote, MatchesGoPercentQ) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"with space", R"("with space")"},
      {"a\tb", R"("a\tb")"},
      {"line\n", R"("line\n")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"'single'", R"("'single'")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: each offending byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xff" "b", R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},                   // truncated 2-byte sequence
      {"\xe2\x82", R"("\xe2\x82")"},           // truncated 3-byte sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Non-printable code points.
      {"\xc2\xa0", R"("\u00a0")"},              // NBSP
      {"\xc2\x80", R"("\u0080")"},              // C1 control
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      // Printable Unicode stays.
      {"h\xc3\xa9llo w\xc3\xb6rld", "\"h\xc3\xa9llo w\xc3\xb6rld\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},         // CJK
      {"e\xcc\x81", "\"e\xcc\x81\""},                                       // combining acute
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                         // emoji U+1F600
      {"\xf0\x9f\xab\xa8", "\"\xf0\x9f\xab\xa8\""},                         // emoji U+1FAE8 (Unicode 15)
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\""},  // with skin tone
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                                 // euro sign
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                 // a real U+FFFD
      // Joiners are format characters, not printable.
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "\"\xf0\x9f\x91\xa9\\u200d\xf0\x9f\x92\xbb\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(Quote, AppendsToExistingText) {
  std::string out = "name ";
  appendQuoted(out, "x\ty");
  EXPECT_EQ(out, R"(name "x\ty")");
}

TEST(DisplayText, EscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"backups", "backups"},
      {"job 1234 \"quoted\" back\\slash", "job 1234 \"quoted\" back\\slash"},
      {"caf\xc3\xa9 \xe2\x98\x83", "caf\xc3\xa9 \xe2\x98\x83"},
      {"a\x1b[31mred", "a\\x1b[31mred"},
      {"tab\tnew\nline\r", "tab\\tnew\\nline\\r"},
      {"bell\x07", "bell\\a"},
      {"del\x7f", "del\\x7f"},
      {"bad \xff byte", "bad \\xff byte"},
      {"csi \xc2\x9b", "csi \\u009b"},
      {"nbsp\xc2\xa0", "nbsp\\u00a0"},
      {"rtl \xe2\x80\xae", "rtl \\u202e"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(displayText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::text
