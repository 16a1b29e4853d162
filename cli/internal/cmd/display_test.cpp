#include "cli/internal/cmd/display.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/scoped.hpp"

namespace vorn::cmd {
namespace {

using json = nlohmann::json;

// The local zone is UTC+2 for the tests that convert moments.
class DisplayInZone : public ::testing::Test {
  testsupport::ScopedTimeZone zone_{"XST-2"};
};

TEST(Display, Stored) {
  struct Case {
    json in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, "not measured"},
      {" 2048 ", "2 KB"},
      {"\t12.5e6\n", "13 MB"},
      {"  lots  ", "lots"},
      {"1e999", "1e999"},  // beyond the double range: not a number
      {"", ""},
      {true, "yes"},
      {json::array({1, 2}), "1,2"},
      {0, "nothing"},
      {"0", "nothing"},
      {1, "1 KB"},
      {499, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999499, "999 KB"},
      {999500, "1000 KB"},
      {1000000, "1 MB"},
      {2500000, "3 MB"},
      {999500000, "1000 MB"},
      {1000000000, "1.0 GB"},
      {1234000000, "1.2 GB"},
      {107374182400.0, "107.4 GB"},
      // A negative count keeps its sign: it is never shown as a size.
      {-5, "-1 KB"},
      {" -2500000 ", "-3 MB"},
      {-5000000000.0, "-5.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored(c.in), c.want) << c.in.dump();
}

TEST(Display, Rate) {
  struct Case {
    json in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "idle"}, {0.0, "idle"}, {1500000, "2 MB/s"}, {1, "1 KB/s"}, {"1500000", ""}, {nullptr, ""}, {true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rate(c.in), c.want) << c.in.dump();
}

TEST(Display, Ago) {
  struct Case {
    json in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0 s"},          {59.9, "59 s"},        {60, "1 min"},        {119, "1 min"},
      {3599, "59 min"},    {3600, "1.0 h"},       {5400, "1.5 h"},      {172799, "48.0 h"},
      {172800, "2 days"},  {216000, "2 days"},    {302400, "4 days"},   {-5, "-5 s"},
      {-5.9, "-5 s"},      {-4000, "-4000 s"},    {"60", ""},           {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ago(c.in), c.want) << c.in.dump();
}

TEST_F(DisplayInZone, LocalTime) {
  struct Case {
    json in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"2026-09-20T08:00:00Z", "2026-09-20 10:00"},
      {"2026-09-20 08:00:00", "2026-09-20 10:00"},
      {"2026-09-20T08:00:00", "2026-09-20 10:00"},
      {"2026-09-20T08:00:59.999999999Z", "2026-09-20 10:00"},
      {"2026-09-20 08:00:00.5", "2026-09-20 10:00"},
      {"2026-09-20T08:00:00+02:00", "2026-09-20 08:00"},
      {"2026-09-20T08:00:00-05:30", "2026-09-20 15:30"},
      // RFC 3339 allows "t" and "z" in lower case.
      {"2026-09-20T08:00:00z", "2026-09-20 10:00"},
      {"2026-09-20t08:00:00z", "2026-09-20 10:00"},
      {"2026-12-31T23:30:00Z", "2027-01-01 01:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29 02:00"},
      {"1969-12-31T23:59:00Z", "1970-01-01 01:59"},
      // Not a moment of these forms: returned as it came.
      {"soon", "soon"},
      {"2026-09-20", "2026-09-20"},
      {"2026-09-20T08:00Z", "2026-09-20T08:00Z"},
      {"2026-09-20 08:00:00Z", "2026-09-20 08:00:00Z"},
      {"2026-09-20T08:00:00+0200", "2026-09-20T08:00:00+0200"},
      {"2026-09-20T08:00:00.Z", "2026-09-20T08:00:00.Z"},
      {"2025-02-29T08:00:00Z", "2025-02-29T08:00:00Z"},
      {"2026-09-20T24:00:00Z", "2026-09-20T24:00:00Z"},
      {" 2026-09-20T08:00:00Z", " 2026-09-20T08:00:00Z"},
      {nullptr, ""},
      {1700000000, "1700000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(localTime(c.in), c.want) << c.in.dump();
}

TEST(Display, JoinErrors) {
  EXPECT_EQ(joinErrors(json::array({"a", 2, true, nullptr})), "a; 2; yes; ");
  EXPECT_EQ(joinErrors(json::array()), "");
  EXPECT_EQ(joinErrors(json::array({"only"})), "only");
}

TEST(Display, CompressionLabel) {
  struct Case {
    json algorithm, level;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "zstd level 3"}, {"", 9, "zstd level 3"},      {"off", 5, "off"},
      {"zstd", nullptr, "zstd"},           {"zstd", 9, "zstd level 9"},   {"deflate", "", "deflate"},
      {"deflate", 6, "deflate level 6"},   {"zstd", 0, "zstd level 0"},   {"OFF", 1, "OFF level 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(compressionLabel(c.algorithm, c.level), c.want) << c.algorithm.dump();
}

TEST(Display, EncryptionLabel) {
  struct Case {
    json v;
    bool present;
    std::string want;
  };
  std::vector<Case> cases = {
      {json(), false, "unknown"},      {json(nullptr), true, "unknown"},
      {json(""), true, "none"},        {json("none"), true, "none"},
      {json("customer"), true, "customer key"},
      {json("customer-key"), true, "customer key"},
      {json("customer_key"), true, "customer key"},
      {json("Customer"), true, "Customer"},
      {json("aes-256"), true, "aes-256"},
      {json(false), true, "no"},
  };
  for (const auto& c : cases) EXPECT_EQ(encryptionLabel(c.v, c.present), c.want) << c.v.dump();
}

}  // namespace
}  // namespace vorn::cmd
