#include "cli/internal/cmd/answers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {
namespace {

using KVs = std::vector<output::KV>;

TEST(Answers, IdInReadsANumberOrItsDecimalText) {
  const std::vector<std::pair<json, std::optional<std::int64_t>>> cases = {
      {41, 41},         {"41", 41},          {41.0, 41},          {"0", std::nullopt}, {"-4", std::nullopt},
      {"+4", std::nullopt}, {"4 1", std::nullopt}, {"", std::nullopt}, {"4e1", std::nullopt},
      {"99999999999999999999", std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(idIn(json{{"token_id", v}}, "token_id"), want) << v.dump();
  EXPECT_EQ(idIn(json::object(), "token_id"), std::nullopt);
}

TEST(Answers, Flatten) {
  struct Case {
    const char* prefix;
    const char* in;
    KVs want;
  };
  std::vector<Case> cases = {
      {"", R"({"sync": {"percent": 40, "errors": ["a", "b"]}, "appliance": {"identity": {"name": "x"}}})",
       {{"appliance.identity.name", "x"}, {"sync.errors", "a,b"}, {"sync.percent", "40"}}},
      {"", R"({"a": [1, 2]})", {{"a", "1,2"}}},
      {"", R"({"a": [{"b": 1}, 2]})", {{"a.0.b", "1"}, {"a.1", "2"}}},
      {"", R"({"a": {}})", {}},
      {"", R"({"a": null})", {{"a", ""}}},
      {"", R"([{"b": 1}])", {{"0.b", "1"}}},
      {"", R"([1, "x", true])", {{"", "1,x,yes"}}},
      {"", R"({})", {}},
      {"", R"(null)", {{"", ""}}},
      {"p", R"({"B": 1, "a": 2.5, "_": false})", {{"p.B", "1"}, {"p._", "no"}, {"p.a", "2.5"}}},
      {"p", R"([[{"x": 1}], {"y": [3, {"z": "q"}]}])", {{"p.0.0.x", "1"}, {"p.1.y.0", "3"}, {"p.1.y.1.z", "q"}}},
      {"n", R"(12345678901234567)", {{"n", "12345678901234567"}}},
      {"", R"({"e": []})", {{"e", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    KVs out;
    flatten(c.prefix, json::parse(c.in), out);
    EXPECT_EQ(out, c.want);
  }
  // Appends to what is there.
  KVs out{{"k", "v"}};
  flatten("x", json(1), out);
  EXPECT_EQ(out, (KVs{{"k", "v"}, {"x", "1"}}));
}

TEST(Answers, KvFromMap) {
  struct Case {
    const char* in;
    std::vector<std::string> first;
    KVs want;
  };
  std::vector<Case> cases = {
      {R"({"name": "backups", "id": 7, "appliance": {"state": "up", "host": {"os": "macos"}}})",
       {"name", "state"},
       {{"name", "backups"}, {"appliance.host.os", "macos"}, {"appliance.state", "up"}, {"id", "7"}}},
      {R"({"b": 1, "a": true, "c": null})", {}, {{"a", "yes"}, {"b", "1"}, {"c", ""}}},
      {R"({"b": 1, "a": 2})", {"b", "b", "a"}, {{"b", "1"}, {"a", "2"}}},
      {R"({"empty": {}, "list": [{"x": 1}], "z": 0.25})",
       {"z"},
       {{"z", "0.25"}, {"list", "{\"x\":1}"}}},
      {R"([1, 2])", {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kvFromMap(json::parse(c.in), c.first), c.want);
  }
}

// The printer's output, read back from a temporary file.
struct Capture {
  std::FILE* f = std::tmpfile();
  ~Capture() { std::fclose(f); }
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

TEST(Answers, TextResult) {
  struct Case {
    std::optional<json> reply;
    output::Format format;
    std::string want;
  };
  auto obj = [](const char* s) { return std::optional<json>(json::parse(s)); };
  std::vector<Case> cases = {
      {std::nullopt, output::Format::Table, "null\n"},
      {std::nullopt, output::Format::Plain, "null\n"},
      {std::nullopt, output::Format::JSON, "null\n"},
      {obj(R"({"output": "done\n\n", "x": 1})"), output::Format::Table, "done\n"},
      {obj(R"({"output": "done", "x": 1})"), output::Format::JSON, "{\n  \"output\": \"done\",\n  \"x\": 1\n}\n"},
      {obj(R"({"raw": "raw text", "output": 3})"), output::Format::Plain, "raw text\n"},
      {obj(R"({"output": 3})"), output::Format::Table, "{\n  \"output\": 3\n}\n"},
      {obj(R"([1])"), output::Format::Table, "[\n  1\n]\n"},
      {obj(R"({"output": ""})"), output::Format::Table, ""},
  };
  for (const auto& c : cases) {
    Capture cap;
    output::Printer p{cap.f, c.format, false};
    ASSERT_TRUE(textResult(p, c.reply));
    EXPECT_EQ(cap.text(), c.want) << (c.reply ? c.reply->dump() : "none");
  }
}

}  // namespace
}  // namespace vorn::cmd
