/*
 * Checks parseDuration and formatDuration through tables of texts, counts and expected errors,
 * then feeds the output of one to the other. The refusals compare the whole error text as well as
 * the typed DurationFault behind it, so a change in wording fails here too. Both ends of the
 * 64-bit nanosecond range are covered in each direction.
 */
#include "cli/internal/text/duration.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

using std::chrono::nanoseconds;
// Nanoseconds in a millisecond, second, minute and hour, typed as 64 bits because an hour,
// 3'600'000'000'000, does not fit in 32.
constexpr std::int64_t kMs = 1'000'000, kS = 1'000'000'000, kMin = 60 * kS, kH = 60 * kMin;

TEST(ParseDuration, Accepts) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  };
  // Besides plain numbers, the rows cover a bare zero with either sign, a point with digits on one
  // side only, and both encodings of the micro prefix. The last three sit on the ends of the
  // range: 9223372036854775 us is 9223372036854775000 ns, and the fraction adds the missing 807.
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
    // Stops the test here, since the value of a failed result must not be read; the message gives
    // the error's own text.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(ParseDuration, RefusesInItsOwnWords) {
  using Kind = DurationFault::Kind;
  struct Case {
    std::string_view in;
    Kind kind;
    // Empty unless the kind is UnknownUnit.
    std::string_view unit;
    std::string_view want;
  };
  // The raw strings spell out the quoted form, so the byte 0xff is expected as the four characters
  // \xff. A unit runs up to the next digit or point, which is why "1h 30m" is refused for "h "
  // with its space and "1e3s" for "e". Of the lengths, "9223372036854775.808us" comes to exactly
  // 2^63 ns, one too many for a positive duration.
  const Case cases[] = {
      {"", Kind::Malformed, "", R"("" is not a duration such as 30s, 5m or 1h30m)"},
      {"x", Kind::Malformed, "", R"("x" is not a duration such as 30s, 5m or 1h30m)"},
      {"-", Kind::Malformed, "", R"("-" is not a duration such as 30s, 5m or 1h30m)"},
      {"s", Kind::Malformed, "", R"("s" is not a duration such as 30s, 5m or 1h30m)"},
      {".", Kind::Malformed, "", R"("." is not a duration such as 30s, 5m or 1h30m)"},
      {"-.", Kind::Malformed, "", R"("-." is not a duration such as 30s, 5m or 1h30m)"},
      {".s", Kind::Malformed, "", R"(".s" is not a duration such as 30s, 5m or 1h30m)"},
      {"+.s", Kind::Malformed, "", R"("+.s" is not a duration such as 30s, 5m or 1h30m)"},
      {"--5s", Kind::Malformed, "", R"("--5s" is not a duration such as 30s, 5m or 1h30m)"},
      {" 5s", Kind::Malformed, "", R"(" 5s" is not a duration such as 30s, 5m or 1h30m)"},
      {"1", Kind::NoUnit, "", R"("1" has a number without its unit (h, m, s, ms, us or ns))"},
      {"90", Kind::NoUnit, "", R"("90" has a number without its unit (h, m, s, ms, us or ns))"},
      {"1h30", Kind::NoUnit, "", R"("1h30" has a number without its unit (h, m, s, ms, us or ns))"},
      {"00", Kind::NoUnit, "", R"("00" has a number without its unit (h, m, s, ms, us or ns))"},
      {"1x", Kind::UnknownUnit, "x", R"("1x" has the unit "x"; a duration's units are h, m, s, ms, us and ns)"},
      {"1d", Kind::UnknownUnit, "d", R"("1d" has the unit "d"; a duration's units are h, m, s, ms, us and ns)"},
      {"1h 30m", Kind::UnknownUnit, "h ", R"("1h 30m" has the unit "h "; a duration's units are h, m, s, ms, us and ns)"},
      {"1e3s", Kind::UnknownUnit, "e", R"("1e3s" has the unit "e"; a duration's units are h, m, s, ms, us and ns)"},
      {"1\xffs", Kind::UnknownUnit, "\xffs",
       R"("1\xffs" has the unit "\xffs"; a duration's units are h, m, s, ms, us and ns)"},
      {"1\x1b[s", Kind::UnknownUnit, "\x1b[s",
       R"("1\x1b[s" has the unit "\x1b[s"; a duration's units are h, m, s, ms, us and ns)"},
      {"1\"s", Kind::UnknownUnit, "\"s", R"("1\"s" has the unit "\"s"; a duration's units are h, m, s, ms, us and ns)"},
      {"3000000h", Kind::TooLong, "", R"("3000000h" is longer than a duration can be (2562047h47m16.854775807s))"},
      {"9223372036854775808ns", Kind::TooLong, "",
       R"("9223372036854775808ns" is longer than a duration can be (2562047h47m16.854775807s))"},
      {"9223372036854775.808us", Kind::TooLong, "",
       R"("9223372036854775.808us" is longer than a duration can be (2562047h47m16.854775807s))"},
      {"-9223372036854775809ns", Kind::TooLong, "",
       R"("-9223372036854775809ns" is longer than a duration can be (2562047h47m16.854775807s))"},
      {"99999999999999999999s", Kind::TooLong, "",
       R"("99999999999999999999s" is longer than a duration can be (2562047h47m16.854775807s))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), c.want);
    const DurationFault* why = d.error().as<DurationFault>();
    // The pointer is followed below, so a null one must end the test here.
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->kind, c.kind);
    EXPECT_EQ(why->unit, c.unit);
  }
  // The longest duration reads back as itself.
  EXPECT_EQ(formatDuration(*parseDuration(kLongestDuration)), kLongestDuration);
}

TEST(FormatDuration, GoDurationString) {
  struct Case {
    std::int64_t ns;
    std::string_view want;
  };
  // The rows lie on both sides of the points where the unit changes, 1'000 ns, 1'000'000 ns and
  // one second; 999'999'999 stays in milliseconds and is not rounded up to "1s". The lowest count
  // ends in 8 where the highest ends in 7, as its magnitude is one greater.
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

// Formatting keeps every nanosecond, so parsing its text must give the same count, not a close
// one: 25 hours and 1 ns goes out as "25h0m0.000000001s".
TEST(Duration, FormatThenParseRoundTrips) {
  // The braces give 1 the type of the other elements, which a deduced initializer list needs to
  // share.
  for (std::int64_t ns : {std::int64_t{1}, 1'234 * kMs, 25 * kH + 1, -3 * kMin,
                          std::numeric_limits<std::int64_t>::max()}) {
    auto back = parseDuration(formatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace vorn::text
