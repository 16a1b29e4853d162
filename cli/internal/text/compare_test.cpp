#include "cli/internal/text/compare.hpp"

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

using json = nlohmann::json;

TEST(Compare, Portals) {
  struct Case {
    const char* text;
    std::optional<Portal> want;
  };
  const Case cases[] = {
      {"10.0.0.9", Portal{"10.0.0.9", std::nullopt}},
      {" 10.0.0.9:3260 ", Portal{"10.0.0.9", 3260}},
      {"nas.local:3261", Portal{"nas.local", 3261}},
      {"[fe80::1]:3260", Portal{"fe80::1", 3260}},
      {"[fe80::1]", Portal{"fe80::1", std::nullopt}},
      {"fe80::1", Portal{"fe80::1", std::nullopt}},
      {"", std::nullopt},
      {"10.0.0.9:", std::nullopt},
      {"10.0.0.9:0", std::nullopt},
      {"10.0.0.9:65536", std::nullopt},
      {"10.0.0.9:x", std::nullopt},
      {":3260", std::nullopt},
      {"[fe80::1]x", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parsePortal(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.text;
    EXPECT_EQ(got->port, c.want->port) << c.text;
  }

  struct Same {
    json answered;
    json port;  // null: none
    json asked;
    bool same;
  };
  const Same same[] = {
      {"10.0.0.9", 3260, "10.0.0.9:3260", true},    // the service keeps the host, its port apart
      {"10.0.0.9", "3260", "10.0.0.9:3260", true},
      {"10.0.0.9", json(), "10.0.0.9:3260", true},  // no port said: the host decides
      {"10.0.0.9:3260", json(), "10.0.0.9", true},
      {"NAS.local", 3260, "nas.local:3260", true},
      {"10.0.0.9", 3261, "10.0.0.9:3260", false},
      {"10.0.0.9:3261", 3260, "10.0.0.9:3260", false},
      {"10.0.0.8", 3260, "10.0.0.9:3260", false},
      {"[fe80::1]:3260", json(), "fe80::1", true},
      {"", json(), "", true},
      {"10.0.0.9", json(), "", false},
  };
  for (const Same& c : same) {
    const json* port = c.port.is_null() ? nullptr : &c.port;
    EXPECT_EQ(samePortal(c.answered, port, c.asked), c.same) << c.answered << " " << c.port << " " << c.asked;
    EXPECT_EQ(sameValue(c.answered, c.asked, Compare::Portal, port), c.same) << c.answered << " " << c.asked;
  }
}

TEST(Compare, Values) {
  struct Case {
    json v;
    json asked;
    Compare as;
    bool same;
  };
  const Case cases[] = {
      {"ZSTD", "zstd", Compare::Fold, true},
      {" zstd ", "zstd", Compare::Fold, true},
      {"zstd", "lz4", Compare::Fold, false},
      {"5", 5, Compare::Number, true},
      {5.0, 5, Compare::Number, true},
      {"5.0", 5, Compare::Number, true},
      {6, 5, Compare::Number, false},
      {"yes", true, Compare::Flag, true},
      {0, false, Compare::Flag, true},
      {"no", true, Compare::Flag, false},
      {7, "7", Compare::Exact, true},
      {"Docs", "docs", Compare::Exact, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameValue(c.v, c.asked, c.as), c.same) << c.v << " " << c.asked;
}

// A setting's switch reads as the change table reads a flag: what confirms
// "on" prints "on"; what says nothing is the default; anything else is
// unknown, never on or off.
TEST(Compare, SettingSwitches) {
  struct Case {
    json v;  // discarded: the member is missing
    std::optional<bool> want;
  };
  const Case cases[] = {
      {json(json::value_t::discarded), true},
      {nullptr, true},
      {"", true},
      {true, true},
      {"yes", true},
      {"TRUE", true},
      {1, true},
      {false, false},
      {"no", false},
      {"false", false},
      {0, false},
      {"maybe", std::nullopt},
      {3, std::nullopt},
      {json{{"on", true}}, std::nullopt},
      {json::array({true}), std::nullopt},
  };
  for (const Case& c : cases) {
    json reply = json::object();
    if (!c.v.is_discarded()) reply["enabled"] = reply["chap"] = c.v;
    EXPECT_EQ(reclaimEnabled(reply), c.want) << reply.dump();
    EXPECT_EQ(chapRequired(reply), c.want) << reply.dump();
    // Where nothing said stands for nothing (what an appliance runs with).
    EXPECT_EQ(switchIn(reply, "enabled", std::nullopt), c.v.is_discarded() || c.v.is_null() || c.v == "" ? std::nullopt : c.want);
  }
  EXPECT_EQ(reclaimEnabled(json("not an object")), true);
}

}  // namespace
}  // namespace vorn::text
