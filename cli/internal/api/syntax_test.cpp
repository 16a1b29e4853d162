/*
 * Compares the result of jsonSyntaxError() with the exact expected wording, over a table of short
 * texts and a few very large ones. An empty expected text means the input is valid JSON. The table
 * covers cut input, misplaced characters, bad literals, numbers and escapes, then valid texts,
 * then the nesting limit on both sides. A separate test gives it a huge string that never ends.
 */
#include <gtest/gtest.h>

#include "cli/internal/api/syntax.hpp"

namespace vorn::api {
namespace {

TEST(JSONSyntaxError, GoWording) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Inputs are std::string so the long ones can be built from a count. For the lone byte 0xff the
  // message shows the two bytes C3 BF, because the byte is read as code point U+00FF and written
  // out in UTF-8.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"hello", "invalid character 'h' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},  // the end reads as a blank
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"{\"a\":[1,{\"b\":null}],\"c\":-1.5e+10} \n", ""},
      {"\"a\xff\"", ""},  // bytes of invalid UTF-8 inside strings are the decoder's business
      {"0", ""},
      {"[]", ""},
      {"{}", ""},
      {"  true  ", ""},
      // Nesting is limited to 10,000 levels; the opening that goes past it is named.
      {std::string(10000, '[') + std::string(10000, ']'), ""},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {std::string(10000, '[') + "{", "invalid character '{' exceeded max depth"},
      {std::string(64 << 20, '['), "invalid character '[' exceeded max depth"},
  };
  // The trace is cut to 80 bytes because one input is 64 MiB long and a failure would otherwise
  // print all of it.
  for (const auto& c : cases) EXPECT_EQ(jsonSyntaxError(c.in), c.want) << c.in.substr(0, 80);
}

TEST(JSONSyntaxError, HugeTruncatedStringIsOneScan) {
  // With no closing quote, the skipping loop in check() runs to the end of the input and the state
  // is still inside the string, so the message is the fixed one and repeats none of the text.
  std::string s = "\"" + std::string(64 << 20, 'a');
  EXPECT_EQ(jsonSyntaxError(s), "unexpected end of JSON input");
}

}  // namespace
}  // namespace vorn::api
