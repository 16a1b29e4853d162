#include "cli/internal/text/duration.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kMs = 1'000'000, kS = 1'000'000'000, kMin = 60 * kS, kH = 60 * kMin;

TEST(ParseDuration, Accepts) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"65s", 65 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-0.5h", -30 * kMin},
      {"500ms", 500 * kMs},
      {"1500ms", 1500 * kMs},
      {"1h", kH},
      {"15m", 15 * kMin},
      {"1h30m", kH + 30 * kMin},
      {"2h45m", 2 * kH + 45 * kMin},
      {"1h0m0s", kH},
      {"1.5h", kH + 30 * kMin},
      {"1m30.5s", 90 * kS + 500 * kMs},
      {".5s", 500 * kMs},
      {"5.s", 5 * kS},
      {"1.004s", 1004 * kMs},
      {"1.0040s", 1004 * kMs},
      {"100.00100s", 100 * kS + kMs},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xc2\xb5s", 12'000},  // micro sign
      {"12\xce\xbcs", 12'000},  // Greek mu
      {"3h2m1s4ms5us6ns", 3 * kH + 2 * kMin + kS + 4 * kMs + 5'000 + 6},
      {"0.3333333333333333333h", 20 * kMin},
      {"0.100000000000000000000h", 6 * kMin},  // fraction digits past 63 bits are ignored
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(ParseDuration, RefusesWithGoTexts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"3\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().text(), c.want);
  }
}

TEST(FormatDuration, GoDurationString) {
  struct Case {
    std::int64_t ns;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xc2\xb5s"},
      {1'100, "1.1\xc2\xb5s"},
      {2'200'000, "2.2ms"},
      {500 * kMs, "500ms"},
      {999'999'999, "999.999999ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {3300 * kMs, "3.3s"},
      {65 * kS, "1m5s"},
      {4 * kMin + 5 * kS + kMs, "4m5.001s"},
      {8 * kMin + 1, "8m0.000000001s"},
      {kH, "1h0m0s"},
      {5 * kH + 6 * kMin + 7 * kS + kMs, "5h6m7.001s"},
      {-1, "-1ns"},
      {-1500 * kMs, "-1.5s"},
      {-(2 * kMin + 3500 * kMs), "-2m3.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(Duration, FormatThenParseRoundTrips) {
  for (std::int64_t ns : {std::int64_t{1}, 1'234 * kMs, 25 * kH + 1, -3 * kMin,
                          std::numeric_limits<std::int64_t>::max()}) {
    auto back = parseDuration(formatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace vorn::text
