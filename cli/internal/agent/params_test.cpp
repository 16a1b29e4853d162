/*
 * Checks that request parameters of the wrong type, or missing altogether, read as 0 or the empty
 * text, and which bytes escapeSegment encodes. Both tests run tables of inputs against wanted
 * results; the number and text tables share one JSON object, so a member such as frac shows both
 * readings.
 */
#include "cli/internal/agent/params.hpp"

#include <gtest/gtest.h>

#include "cli/internal/text/json.hpp"

namespace vorn::agent {
namespace {

TEST(Params, LenientReaders) {
  const json p = json::parse(R"({
    "int": 12, "neg": -7, "frac": 2.9, "negfrac": -2.9, "big": 1e300, "huge": 18446744073709551615,
    "text": "abc", "yes": true, "no": false, "nul": null, "list": ["a", 1], "obj": {"k": "v"},
    "whole": 1000000.0, "half": 2.5, "numtext": "12"
  })");
  struct NumCase {
    const char* key;
    int64_t want;
  };
  // Fractions are cut toward zero, so -2.9 reads as -2, and a number above the int64 range stops
  // at INT64_MAX: huge is 2^64 - 1. Text is not parsed as a number, hence 0 for numtext.
  for (auto [key, want] : std::initializer_list<NumCase>{{"int", 12},
                                                         {"neg", -7},
                                                         {"frac", 2},
                                                         {"negfrac", -2},
                                                         {"big", INT64_MAX},
                                                         {"huge", INT64_MAX},
                                                         {"text", 0},
                                                         {"numtext", 0},
                                                         {"yes", 0},
                                                         {"nul", 0},
                                                         {"list", 0},
                                                         {"obj", 0},
                                                         {"absent", 0}})
    EXPECT_EQ(text::jint(p, key), want) << key;

  struct TextCase {
    const char* key;
    const char* want;
  };
  // 1000000.0 prints without its fraction because it is whole, while 2.9 keeps its digits.
  for (auto [key, want] : std::initializer_list<TextCase>{{"int", "12"},
                                                          {"frac", "2.9"},
                                                          {"whole", "1000000"},
                                                          {"half", "2.5"},
                                                          {"text", "abc"},
                                                          {"yes", "true"},
                                                          {"no", "false"},
                                                          {"nul", ""},
                                                          {"absent", ""},
                                                          {"list", R"(["a",1])"},
                                                          {"obj", R"({"k":"v"})"}})
    EXPECT_EQ(memberText(p, key), want) << key;

  // Parameters that are not an object read as empty.
  EXPECT_EQ(text::jint(json::array({1}), "0"), 0);
  EXPECT_EQ(memberText(json(nullptr), "x"), "");
}

TEST(Params, EscapeSegment) {
  struct Case {
    std::string in, want;
  };
  // Encoding goes byte by byte, so é becomes its two UTF-8 bytes, %C3%A9. The NUL case gives its
  // length, 2, because the literal alone would end at the NUL. Dots pass unchanged, so ".." is
  // returned as it came.
  const Case cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@"},
      {";,?#%", "%3B%2C%3F%23%25"},
      {"é", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F"},
      {"..", ".."},
      {"{volume_id}", "%7Bvolume_id%7D"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::agent
