#include "cli/internal/text/json.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

json parsed(std::string_view text) {
  auto v = parseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json());
}

// Re-encoding a decoded reply: compact, indented, and with HTML escaping.
TEST(EncodeJSON, DecodedValues) {
  struct Case {
    std::string_view in;
    std::string_view compact;
    std::string_view indented;
  };
  const Case cases[] = {
      {"null", "null", "null"},
      {"true", "true", "true"},
      {"{}", "{}", "{}"},
      {"[]", "[]", "[]"},
      {R"({"b":1,"a":[1,2],"c":{},"d":[],"e":{"x":null}})",
       R"({"a":[1,2],"b":1,"c":{},"d":[],"e":{"x":null}})",
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": [],\n  \"e\": {\n    \"x\": null\n  }\n}"},
      {R"([[[]],[{}]])", R"([[[]],[{}]])", "[\n  [\n    []\n  ],\n  [\n    {}\n  ]\n]"},
      // Numbers.
      {"1e21", "1e+21", "1e+21"},
      {"1E21", "1e+21", "1e+21"},
      {"1e20", "100000000000000000000", "100000000000000000000"},
      {"1e-7", "1e-7", "1e-7"},
      {"0.000001", "0.000001", "0.000001"},
      {"-0", "-0", "-0"},
      {"-0.0", "-0", "-0"},
      {"[-0,0,-0e0]", "[-0,0,-0]", "[\n  -0,\n  0,\n  -0\n]"},
      {"[1e-0,1E-0,2.5e-0]", "[1,1,2.5]", "[\n  1,\n  1,\n  2.5\n]"},
      {"3.0", "3", "3"},
      {"1E2", "100", "100"},
      {"0.1", "0.1", "0.1"},
      {"1.5", "1.5", "1.5"},
      {"-2.50", "-2.5", "-2.5"},
      {"9007199254740993", "9007199254740993", "9007199254740993"},          // 2^53+1 kept exact
      {"12345678901234567890", "12345678901234567890", "12345678901234567890"},  // uint64
      {"18446744073709551616", "18446744073709551616", "18446744073709551616"},  // 2^64: a double, kept exact
      {"[-18446744073709551616]", "[-18446744073709551616]", "[\n  -18446744073709551616\n]"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"123456789012345678901234567890", "1.2345678901234568e+29", "1.2345678901234568e+29"},
      // Strings.
      {R"("a\u2028b\u2029")", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {R"("a<b>&c")", R"("a<b>&c")", R"("a<b>&c")"},
      {R"("\b\f\n\r\t\"\\/")", R"("\b\f\n\r\t\"\\/")", R"("\b\f\n\r\t\"\\/")"},
      {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\"", "\"\\u0001\\u001f\x7f\""},
      {R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    json v = parsed(c.in);
    EXPECT_EQ(encodeJSON(v, {.indent = 0}), c.compact) << c.in;
    EXPECT_EQ(encodeJSON(v), c.indented) << c.in;
  }
}

TEST(EncodeJSON, HTMLEscapingOnlyWhenAsked) {
  json v = {{"k", "<a href=\"x\">&amp;</a>"}};
  EXPECT_EQ(encodeJSON(v, {.indent = 0}), R"({"k":"<a href=\"x\">&amp;</a>"})");
  EXPECT_EQ(encodeJSON(v, {.indent = 0, .escapeHTML = true}),
            R"({"k":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e"})");
  EXPECT_EQ(quoteJSON("<>&"), R"("<>&")");
  EXPECT_EQ(quoteJSON("<>&", true), R"("\u003c\u003e\u0026")");
}

TEST(EncodeJSON, InvalidUTF8BecomesReplacementEscape) {
  // Built in code (the parser would already have replaced them).
  json v = std::string("a\xff" "b\xe2\x82" "c");
  EXPECT_EQ(encodeJSON(v), R"("a\ufffdb\ufffd\ufffdc")");
  json key = {{std::string("k\xc3"), 1}};
  EXPECT_EQ(encodeJSON(key, {.indent = 0}), R"({"k\ufffd":1})");
}

TEST(EncodeJSON, KeysSortedByByte) {
  json v = parsed(R"({"\u00e9":1,"z":2,"a":3,"Z":4,"\u00e4":5,"_":6,"\u0101":7,"10":8,"9":9})");
  // Z(5a) _(5f) a(61) z(7a) ä(c3 a4) é(c3 a9) ā(c4 81); "10" before "9".
  EXPECT_EQ(encodeJSON(v, {.indent = 0}),
            "{\"10\":8,\"9\":9,\"Z\":4,\"_\":6,\"a\":3,\"z\":2,\"\xc3\xa4\":5,\"\xc3\xa9\":1,\"\xc4\x81\":7}");
}

TEST(EncodeJSON, OrderedRecordsKeepInsertionOrder) {
  ordered_json rec;
  rec["name"] = "vol1";
  rec["id"] = std::uint64_t{18446744073709551615u};
  rec["size"] = 3.0;
  rec["tags"] = ordered_json::array();
  rec["meta"] = ordered_json::object();
  EXPECT_EQ(encodeJSON(rec),
            "{\n  \"name\": \"vol1\",\n  \"id\": 18446744073709551615,\n  \"size\": 3,\n"
            "  \"tags\": [],\n  \"meta\": {}\n}");
  EXPECT_EQ(encodeJSON(rec, {.indent = 0}),
            R"({"name":"vol1","id":18446744073709551615,"size":3,"tags":[],"meta":{}})");
}

TEST(EncodeJSON, NonFiniteAndBinaryAsNull) {
  json v = json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        json::binary({1, 2})});
  EXPECT_EQ(encodeJSON(v, {.indent = 0}), "[null,null,null]");
}

TEST(EncodeJSON, AppendsAndIndentsWithOtherWidths) {
  std::string out = "x=";
  appendJSON(out, json{{"a", json::array({1})}}, {.indent = 4});
  EXPECT_EQ(out, "x={\n    \"a\": [\n        1\n    ]\n}");
}

TEST(EncodeJSON, DeepValuesDoNotExhaustTheStack) {
  json v = json::array();
  json* cur = &v;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(json::object({{"k", json::array()}}));
    cur = &(*cur)[0]["k"];
  }
  std::string want = "[";
  for (int i = 0; i < 100000; ++i) want += R"({"k":[)";
  for (int i = 0; i < 100000; ++i) want += "]}";
  want += "]";
  EXPECT_EQ(encodeJSON(v, {.indent = 0}), want);
}

TEST(ParseJSON, LenientStrings) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the decoded string
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // one U+FFFD per bad byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {R"("-0")", "-0"},
      {"\"\xc3\xa9\"", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    json v = parsed(c.in);
    ASSERT_TRUE(v.is_string()) << c.in;
    EXPECT_EQ(v.get<std::string>(), c.want) << c.in;
  }
  json obj = parsed("{\"k\xff\":\"v\",\"-0\":-0}");
  EXPECT_EQ(obj.count("k\xef\xbf\xbd"), 1u);
  EXPECT_EQ(encodeJSON(obj, {.indent = 0}), "{\"-0\":-0,\"k\xef\xbf\xbd\":\"v\"}");
}

TEST(ParseJSON, RefusesWhatIsNotJSON) {
  const std::string_view bad[] = {
      "", " ", "{", "[1,]", "{\"a\":1,}", "nul", "{\"a\":1} x", "'a'", "01", "-", "1.", ".5",
      "[1e400]", "-1e400", "\"a\x01\"", "\"\\x41\"", "\"\\u12\"", "\"abc", "\xff", "[1]\xff",
      "// c\n1", "NaN", "Infinity",
  };
  for (auto s : bad) EXPECT_FALSE(parseJSON(s).has_value()) << testing::PrintToString(std::string(s));
  using namespace std::string_view_literals;
  for (auto s : {"{\"a\":1}\0garbage"sv, "[1]\0"sv, "\"a\0b\""sv, "\0{}"sv})
    EXPECT_FALSE(parseJSON(s).has_value()) << testing::PrintToString(std::string(s));
  EXPECT_TRUE(parseJSON(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ").has_value());
}

TEST(ParseJSON, DuplicateKeysLastWins) {
  json v = parsed(R"({"a":1,"a":2})");
  EXPECT_EQ(encodeJSON(v, {.indent = 0}), R"({"a":2})");
}

TEST(ParseJSON, NestingLimit) {
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  auto deep = parseJSON(nested(512));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(encodeJSON(*deep, {.indent = 0}), nested(512));
  EXPECT_FALSE(parseJSON(nested(513)).has_value());
  EXPECT_FALSE(parseJSON("{\"a\":" + nested(512) + "}").has_value());
  EXPECT_FALSE(parseJSON(std::string(200000, '{')).has_value());
}

TEST(LenientReaders, MissingAndMistypedReadAsEmpty) {
  json v = parsed(R"({"s":"text","n":2.75,"i":42,"big":18446744073709551615,"neg":-9.9,
                      "huge":1e30,"t":true,"f":false,"z":null,"o":{"k":1},"a":[1,"x"]})");
  EXPECT_EQ(jstr(v, "s"), "text");
  EXPECT_EQ(jstr(v, "n"), "");
  EXPECT_EQ(jstr(v, "missing"), "");
  EXPECT_EQ(jstr(v, "z"), "");
  EXPECT_EQ(jstr(json::array({"s"}), "s"), "");
  EXPECT_EQ(jstr(json(), "s"), "");

  EXPECT_EQ(jnum(v, "n"), 2.75);
  EXPECT_EQ(jnum(v, "i"), 42.0);
  EXPECT_EQ(jnum(v, "s"), 0.0);
  EXPECT_EQ(jnum(v, "t"), 0.0);
  EXPECT_EQ(jnum(v, "missing"), 0.0);

  EXPECT_EQ(jint(v, "i"), 42);
  EXPECT_EQ(jint(v, "n"), 2);
  EXPECT_EQ(jint(v, "neg"), -9);
  EXPECT_EQ(jint(v, "big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(jint(v, "huge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(jint(json{{"x", -1e30}}, "x"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(jint(json{{"x", std::numeric_limits<double>::quiet_NaN()}}, "x"), 0);
  EXPECT_EQ(jint(parsed(R"({"id":9007199254740993})"), "id"), 9007199254740993);
  EXPECT_EQ(jint(v, "s"), 0);

}

TEST(FlagReader, EachSpellingAcceptsItsOwnAndThoseBefore) {
  using S = Spellings;
  const std::optional<bool> yes = true, no = false, unknown = std::nullopt;
  struct Case {
    json v;
    std::optional<bool> boolean, numbers, words;
  };
  const std::vector<Case> cases = {
      {json(true), yes, yes, yes},
      {json(false), no, no, no},
      {json(1), unknown, yes, yes},
      {json(1.0), unknown, yes, yes},
      {json(0), unknown, no, no},
      {json(2), unknown, unknown, unknown},
      {json(-1), unknown, unknown, unknown},
      {json("true"), unknown, unknown, yes},
      {json("YES"), unknown, unknown, yes},
      {json("1"), unknown, unknown, yes},
      {json("False"), unknown, unknown, no},
      {json("no"), unknown, unknown, no},
      {json("0"), unknown, unknown, no},
      {json("on"), unknown, unknown, unknown},
      {json(" yes"), unknown, unknown, unknown},
      {json(""), unknown, unknown, unknown},
      {json(nullptr), unknown, unknown, unknown},
      {json::array({true}), unknown, unknown, unknown},
      {json::object({{"ok", true}}), unknown, unknown, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(flag(c.v, S::Boolean), c.boolean);
    EXPECT_EQ(flag(c.v, S::Numbers), c.numbers);
    EXPECT_EQ(flag(c.v, S::Words), c.words);
  }
  const json obj = {{"t", true}, {"one", 1}, {"null", nullptr}};
  EXPECT_EQ(flag(obj, "t", S::Boolean), yes);
  EXPECT_EQ(flag(obj, "one", S::Boolean), unknown);
  EXPECT_EQ(flag(obj, "one", S::Numbers), yes);
  EXPECT_EQ(flag(obj, "null", S::Boolean), unknown);
  EXPECT_EQ(flag(obj, "missing", S::Boolean), unknown);
  EXPECT_EQ(flag(json::array(), "t", S::Boolean), unknown);
}

TEST(StrictReaders, IntValueTakesIntegersOfTheTypesRangeOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> asInt64;
    std::optional<std::uint32_t> asUint32;
  } cases[] = {
      {"0", 0, 0u},
      {"-1", -1, std::nullopt},
      {"4294967295", 4294967295, 4294967295u},
      {"4294967296", 4294967296, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},   // past int64, never wrapped negative
      {"18446744073709551615", std::nullopt, std::nullopt},  // 2^64-1 is no -1
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const json v = parsed(c.text);
    EXPECT_EQ(intValue<std::int64_t>(v), c.asInt64) << c.text;
    EXPECT_EQ(intValue<std::uint32_t>(v), c.asUint32) << c.text;
  }
}

TEST(LenientReaders, TextOfAValue) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {"42", "42"},
      {"42.0", "42"},
      {"-0.0", "0"},
      {"0.5", "0.5"},
      {"1e21", "1e+21"},
      {"9007199254740993", "9007199254740993"},
      {"18446744073709551615", "18446744073709551615"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"([1,"a",true])", R"([1,"a",true])"},
  };
  for (const auto& c : cases) EXPECT_EQ(jtext(parsed(c.in)), c.want) << c.in;
}

TEST(JSONMembers, MemberOrNullAndObjectOrEmpty) {
  const json obj = json::parse(R"({"o": {"k": "v"}, "list": [1], "nul": null, "n": 1})");
  EXPECT_EQ(findMember(obj, "absent"), nullptr);
  EXPECT_EQ(findMember(json::array({1}), "0"), nullptr);
  ASSERT_NE(findMember(obj, "nul"), nullptr);  // present, though null
  EXPECT_TRUE(findMember(obj, "nul")->is_null());

  EXPECT_EQ(memberOf(obj, "n"), json(1));
  EXPECT_TRUE(memberOf(obj, "absent").is_null());
  EXPECT_TRUE(memberOf(json("text"), "n").is_null());
  EXPECT_EQ(&memberOf(obj, "o"), &obj["o"]);  // no copy

  EXPECT_EQ(objectOf(obj, "o"), json({{"k", "v"}}));
  for (const char* key : {"list", "nul", "n", "absent"}) EXPECT_EQ(objectOf(obj, key), json::object()) << key;
  EXPECT_EQ(objectOf(json("x")), json::object());
  EXPECT_EQ(objectOf(json::parse(R"({"a": 1})")), json({{"a", 1}}));  // a temporary, by value
  EXPECT_EQ(objectOf(json::parse(R"({"o": {"a": 1}})"), "o"), json({{"a", 1}}));
}

TEST(JSONParse, NestingIsCappedAt512) {
  auto nested = [](int n, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parseJSON(nested(512, "[", "]")));
  EXPECT_FALSE(parseJSON(nested(513, "[", "]")));
  EXPECT_FALSE(parseJSON(nested(100000, "{\"a\":", "}")));
  // Brackets inside strings are text.
  EXPECT_TRUE(parseJSON("[\"" + std::string(2000, '{') + "\"]"));
}

// The account's operator flag: its one reader, and every place that reads it.
TEST(AdminFlag, IsTheBooleanIsAdminOnly) {
  const std::optional<bool> yes = true, no = false, unknown = std::nullopt;
  const std::vector<std::pair<json, std::optional<bool>>> cases = {
      {json{{"is_admin", true}}, yes},     {json{{"is_admin", false}}, no},     {json{{"is_admin", "true"}}, unknown},
      {json{{"is_admin", 1}}, unknown},    {json{{"is_admin", nullptr}}, unknown}, {json{{"admin", true}}, unknown},
      {json::object(), unknown},           {json::array({true}), unknown},        {json(true), unknown},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(adminFlag(record), want) << record.dump();
}

// Every place that reads is_admin does so through adminFlag: the member's
// name appears in the sources (comments aside) only where the flag is
// written or shown as the reply holds it.
TEST(AdminFlag, IsAdminIsReadOnlyThroughAdminFlag) {
  namespace fs = std::filesystem;
  const fs::path root = VORN_SOURCE_DIR;
  const std::map<std::string, int> named = {
      {"cli/internal/text/json.cpp", 1},         // the reader
      {"cli/internal/agent/session.cpp", 2},     // the status and the enrolment's answer
      {"cli/internal/agent/tokenstore.cpp", 1},  // the saved token written
      {"cli/internal/cmd/auth/whoami.cpp", 1},   // shown as the reply holds it
  };
  const std::vector<std::string> readers = {
      "cli/internal/agent/session.cpp",   "cli/internal/agent/tokenstore.cpp", "cli/internal/cmd/auth/common.cpp",
      "cli/internal/cmd/auth/enroll.cpp", "desktop/macos/volumes/Console.cpp",  "desktop/macos/ShellSections.cpp",
  };
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::map<std::string, int> found;
  for (const char* dir : {"cli", "desktop"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name.ends_with("_test.cpp") ||
          !(name.ends_with(".cpp") || name.ends_with(".hpp")))
        continue;
      std::istringstream lines(slurp(e.path()));
      int n = 0;
      for (std::string line; std::getline(lines, line);) {
        const auto code = line.substr(0, line.find("//"));
        for (auto at = code.find("\"is_admin\""); at != std::string::npos; at = code.find("\"is_admin\"", at + 1)) ++n;
      }
      if (n > 0) found[fs::relative(e.path(), root).string()] = n;
    }
  }
  EXPECT_EQ(found, named);
  for (const std::string& r : readers) EXPECT_NE(slurp(root / r).find("adminFlag("), std::string::npos) << r;
}

}  // namespace
}  // namespace vorn::text
