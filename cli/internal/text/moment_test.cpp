#include "cli/internal/text/moment.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace vorn::text {
namespace {

TEST(Moment, StrictRFC3339) {
  using namespace std::chrono;
  const auto base = sys_days(2030y / January / 8) + hours(12);
  struct Case {
    std::string in;
    std::optional<system_clock::time_point> want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"2030-01-08T12:00:00Z", base},
           {"2030-01-08T12:00:00.5Z", base + milliseconds(500)},
           {"2030-01-08T12:00:00,25Z", base + milliseconds(250)},
           {"2030-01-08T12:00:00.123456789Z", base + nanoseconds(123456789)},
           {"2030-01-08T14:30:00+02:30", base},
           {"2030-01-08T09:00:00-03:00", base},
           {"2030-01-08T12:00:00+00:00", base},
           {"2030-01-08 12:00:00Z", std::nullopt},
           {"2030-01-08T12:00:00", std::nullopt},
           // RFC 3339 allows "t" and "z" in lower case.
           {"2030-01-08T12:00:00z", base},
           {"2030-01-08t12:00:00Z", base},
           {"2030-01-08t14:30:00+02:30", base},
           {"2030-01-08x12:00:00Z", std::nullopt},
           {"2030-01-08T12:00:00x", std::nullopt},
           {"2030-02-30T12:00:00Z", std::nullopt},
           {"2030-01-08T24:00:00Z", std::nullopt},
           {"2030-01-08T12:00:60Z", std::nullopt},
           {"2030-01-08T12:00:00.Z", std::nullopt},
           {"2030-01-08T12:00:00+0200", std::nullopt},
           {"2030-01-08T12:00:00Zjunk", std::nullopt},
           {"", std::nullopt},
           {"soon", std::nullopt},
       }) {
    auto got = parseMoment(c.in);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got && c.want) {
      EXPECT_EQ(got->timePoint(), *c.want) << c.in;
    }
  }
}

TEST(Moment, LooserForms) {
  using F = MomentForm;
  const std::int64_t base = 1757491200;  // 2025-09-10T08:00:00Z
  struct Case {
    std::string in;
    MomentForm form;
    std::optional<Moment> want;
  };
  for (const auto& c : std::initializer_list<Case>{
           // No zone: UTC, where the form allows it.
           {"2025-09-10T08:00:00", {.zone = F::Zone::Optional}, Moment{base, 0}},
           {"2025-09-10T08:00:00Z", {.zone = F::Zone::Optional}, Moment{base, 0}},
           {"2025-09-10T08:00:00Z", {.zone = F::Zone::None}, std::nullopt},
           {"2025-09-10 08:00:00.5", {.separator = ' ', .zone = F::Zone::None}, Moment{base, 500000000}},
           {"2025-09-10 08:00:00", {}, std::nullopt},
           {"2025-09-10t08:00:00", {.separator = ' ', .zone = F::Zone::None}, std::nullopt},
           {"2025-09-10 08:00:00z", {.separator = ' ', .zone = F::Zone::Optional}, Moment{base, 0}},
           // The fraction demanded or refused.
           {"2025-09-10T08:00:00Z", {.fraction = F::Fraction::Required}, std::nullopt},
           {"2025-09-10T08:00:00.123456789999Z", {.fraction = F::Fraction::Required}, Moment{base, 123456789}},
           {"2025-09-10T08:00:00.1Z", {.fraction = F::Fraction::None}, std::nullopt},
           // An offset without its colon.
           {"2025-09-10T10:00:00+0200", {.compactOffset = true}, Moment{base, 0}},
           {"2025-09-10T10:00:00+02:00", {.compactOffset = true}, Moment{base, 0}},
           {"2025-09-10T10:00:00+020", {.compactOffset = true}, std::nullopt},
           // Leap days and the edges of the calendar.
           {"2024-02-29T00:00:00Z", {}, Moment{1709164800, 0}},
           {"2025-02-29T00:00:00Z", {}, std::nullopt},
           {"1969-12-31T23:59:59Z", {}, Moment{-1, 0}},
           {"2025-13-01T00:00:00Z", {}, std::nullopt},
           {"2025-00-01T00:00:00Z", {}, std::nullopt},
       }) {
    EXPECT_EQ(parseMoment(c.in, c.form), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vorn::text
