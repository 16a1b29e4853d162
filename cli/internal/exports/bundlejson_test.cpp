/*
 * Checks the bundle's JSON helpers against literal texts: compacting, both escaping forms,
 * indenting, the writer and the split of an object into raw members. Outputs and error messages
 * are compared byte for byte, so a reworded validator message fails here too. The last test stands
 * apart: it feeds the same generated nesting to four readers and asks that they agree on where it
 * becomes too deep.
 */
#include "cli/internal/exports/bundlejson.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/exports/format.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/jsondepth.hpp"

namespace vorn::exports::json {
namespace {

// The numbers show that nothing is parsed and printed again: 1.50 keeps its zero, -0 its sign, and
// a 23-digit integer, too big for 64 bits, all its digits. Escapes already in the input stay as
// written.
TEST(BundleJSON, CompactKeepsNumberTextsAndEscapesHTML) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" { \"a\" : [ 1.50 , -0 , 1E+3, 12345678901234567890123 ] } ", R"({"a":[1.50,-0,1E+3,12345678901234567890123]})"},
      {R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {R"("kept \u00e9 \n \/ escapes")", R"("kept \u00e9 \n \/ escapes")"},
      {"\"line\xe2\x80\xa8sep\"", R"("line\u2028sep")"},
      {"[ ]", "[]"},
      {"{\n}", "{}"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto got = compact(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // In 01 the zero alone completes a number, so the 1 is reported as following the top-level
  // value, not as part of a bad number.
  struct Bad {
    std::string in, message;
  } bad[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"\"tab\there\"", "invalid character '\\t' in string literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"tru", "unexpected end of JSON input"},
  };
  for (const auto& b : bad) {
    auto got = compact(b.in);
    ASSERT_FALSE(got) << b.in;
    EXPECT_EQ(got.error().text(), b.message) << b.in;
  }
}

TEST(BundleJSON, WithoutHTMLEscapesForThePrinter) {
  EXPECT_EQ(compact(" [ \"<a>&\" , 1.50 ] ", false).value(), R"(["<a>&",1.50])");
  EXPECT_EQ(compact("\"line\xe2\x80\xa9sep\"", false).value(), R"("line\u2029sep")");
  // The writer's setting must reach names, strings and embedded raw values alike, hence a "<" in
  // each of the three.
  Writer w(false);
  w.beginObject();
  w.member("k<", "v&>");
  w.key("r");
  EXPECT_TRUE(w.raw("{\"x\": \"<\"}"));
  w.endObject();
  EXPECT_EQ(w.str(), R"({"k<":"v&>","r":{"x":"<"}})");
}

TEST(BundleJSON, Indent) {
  EXPECT_EQ(indent(R"({"a":[1,{"b":"x,y:{z}"}],"e":{},"f":[]})", "", "  "),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,y:{z}\"\n    }\n  ],\n  \"e\": {},\n  \"f\": []\n}");
  // An escaped quote must not end the string, or the "]" after it would be taken for the end of
  // the array.
  EXPECT_EQ(indent(R"(["a\"]"])", "", "\t"), "[\n\t\"a\\\"]\"\n]");
}

TEST(BundleJSON, WriterAndRawMembers) {
  Writer w;
  w.beginObject();
  w.member("s", "a<b");
  w.memberOmitEmpty("gone", "");
  w.memberOmitEmpty("zero", std::int64_t{0});
  w.memberU("u", 4294967295u);
  w.key("raw");
  ASSERT_TRUE(w.raw(" { \"k\" : 1.0 } "));
  w.key("list");
  w.beginArray();
  w.integer(-1);
  w.boolean(true);
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.str(), R"({"s":"a\u003cb","u":4294967295,"raw":{"k":1.0},"list":[-1,true]})");
  EXPECT_FALSE(Writer().raw("{oops"));

  auto m = rawMembers(R"( {"a": {"x" : 1.0}, "b\u00e9": [1], "a": "again"} )");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), 2u);
  // The repeated name keeps its first place in the list but takes the last value, still as raw
  // text with its quotes.
  EXPECT_EQ((*m)[0].first, "a");
  EXPECT_EQ((*m)[0].second, "\"again\"");
  EXPECT_EQ((*m)[1].first, "b\xc3\xa9");
  EXPECT_EQ((*m)[1].second, "[1]");
  EXPECT_FALSE(rawMembers("[1]"));
  EXPECT_FALSE(rawMembers("{\"a\":}"));
}

}  // namespace
}  // namespace vorn::exports::json

namespace vorn::exports {
namespace {

// Every JSON reader a bundle passes through takes the same nesting: 512
// levels of lists and objects, and not one more.
TEST(JSONDepth, EveryReaderTakesTheSameDepth) {
  const int limit = text::kMaxJSONDepth;
  ASSERT_EQ(limit, 512);
  // n levels: an object holding lists nested n - 1 deep.
  const auto nested = [](int n) {
    // The object is one level and the lists are the rest: n = 512 gives 511 brackets.
    return "{\"x\":" + std::string(static_cast<std::size_t>(n - 1), '[') +
           std::string(static_cast<std::size_t>(n - 1), ']') + "}";
  };
  // Each reader's verdict on a text: empty when taken, else its complaint.
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> readers = {
      {"text::parseJSON", [](const std::string& s) { return text::parseJSON(s) ? "" : std::string("refused"); }},
      {"json::compact", [](const std::string& s) { auto r = json::compact(s); return r ? "" : r.error().text(); }},
      {"ParseManifest", [](const std::string& s) {
         // Taken by the reader: any complaint is about the manifest's members.
         auto r = ParseManifest(s);
         // A text nested too deep counts as refused only if the error contains "depth", so that
         // word in the message matters here.
         return r || r.error().text().find("depth") == std::string::npos ? "" : r.error().text();
       }},
      {"ParseIndexEntry", [](const std::string& s) {
         auto r = ParseIndexEntry(s);
         return r || r.error().text().find("depth") == std::string::npos ? "" : r.error().text();
       }},
  };
  // Both sides of the limit are tried: 512 levels must pass and 513 must not.
  for (const auto& [name, read] : readers) {
    EXPECT_EQ(read(nested(limit)), "") << name;
    EXPECT_NE(read(nested(limit + 1)), "") << name;
  }
}

}  // namespace
}  // namespace vorn::exports
