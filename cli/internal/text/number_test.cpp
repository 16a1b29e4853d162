/*
 * Pins the exact text of doubles with three table-driven tests, one per formatter. Each walks a
 * local array of inputs and expected strings, so a change in rounding, exponent width or the sign
 * of zero fails the row that holds it. The formatters disagree on some of the same values, and the
 * tables record that: 1e-7 is "1e-07" from formatFloat but "1e-7" in JSON, and -0.0 loses its sign
 * only in formatNumber.
 */
#include "cli/internal/text/number.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal even to itself, so the tests can only check the text it produces.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FormatFloat, MatchesStrconv) {
  struct Case {
    double v;
    char fmt;
    int prec;
    std::string_view want;
  };
  // Rows sit on both sides of each switch of form. With 'g', 10000 at precision 5 has exponent 4
  // and stays plain, while 100 at precision 2 has exponent 2 and becomes "1e+02". Rounding may
  // also carry into the exponent: 9.999 with two digits becomes 10.00, written "1.00e+01".
  // Precision 0 with 'g' acts as one digit, so 1.5 gives "2".
  const Case cases[] = {
      // Shortest %g (fmt's %v and %g).
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {0.1, 'g', -1, "0.1"},
      {0.25, 'g', -1, "0.25"},
      {100, 'g', -1, "100"},
      {123456, 'g', -1, "123456"},
      {1e6, 'g', -1, "1e+06"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1e-7, 'g', -1, "1e-07"},
      {1e21, 'g', -1, "1e+21"},
      {1.5e300, 'g', -1, "1.5e+300"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {-2.5, 'g', -1, "-2.5"},
      {1.0 / 3, 'g', -1, "0.3333333333333333"},
      // Shortest 'f' and 'e'.
      {1e21, 'f', -1, "1000000000000000000000"},
      {0.000001, 'f', -1, "0.000001"},
      {1.5, 'f', -1, "1.5"},
      {-0.0, 'f', -1, "-0"},
      {123.456, 'f', -1, "123.456"},
      {1e21, 'e', -1, "1e+21"},
      {1.5, 'e', -1, "1.5e+00"},
      {0, 'e', -1, "0e+00"},
      {123456, 'e', -1, "1.23456e+05"},
      {1e-100, 'e', -1, "1e-100"},
      // Fixed precision: the exact binary value rounded, ties to even.
      {1.25, 'f', 1, "1.2"},
      {1.35, 'f', 1, "1.4"},   // 1.35000000000000008882
      {0.125, 'f', 2, "0.12"},
      {0.375, 'f', 2, "0.38"},
      {2.5, 'f', 0, "2"},
      {3.5, 'f', 0, "4"},
      {-1.5, 'f', 0, "-2"},
      {999.99, 'f', 1, "1000.0"},
      {999.95, 'f', 1, "1000.0"},  // 999.95000000000004547
      {0.15, 'f', 1, "0.1"},      // 0.14999999999999999445
      {1.5, 'f', 3, "1.500"},
      {-0.0, 'f', 1, "-0.0"},
      {1e22, 'f', 0, "10000000000000000000000"},
      {1.0, 'e', 3, "1.000e+00"},
      {123456, 'e', 2, "1.23e+05"},
      {9.999, 'e', 2, "1.00e+01"},
      {0.000123, 'e', 0, "1e-04"},
      {123456, 'g', 3, "1.23e+05"},
      {1.0, 'g', 3, "1"},
      {100000, 'g', 3, "1e+05"},
      {10000, 'g', 5, "10000"},
      {100, 'g', 2, "1e+02"},
      {0.0001234, 'g', 2, "0.00012"},
      {0.00001234, 'g', 2, "1.2e-05"},
      {1.5, 'g', 0, "2"},
      {2.5, 'g', 6, "2.5"},
      // Not numbers.
      {kNaN, 'g', -1, "NaN"},
      {kInf, 'f', 1, "+Inf"},
      {-kInf, 'e', -1, "-Inf"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a failure, so one run reports every wrong row; the streamed
    // inputs tell which row it was.
    EXPECT_EQ(formatFloat(c.v, c.fmt, c.prec), c.want) << c.v << " " << c.fmt << " " << c.prec;
  }
}

TEST(FormatNumber, WholeAsIntegerElseShortestG) {
  struct Case {
    double v;
    std::string_view want;
  };
  // 1e20 and 1e21 mark the end of the integer form. 1234567.5 has a fraction, so it takes the
  // shortest form, whose exponent of 6 already calls for "e+06".
  const Case cases[] = {
      {42.0, "42"},
      {3.0, "3"},
      {0.0, "0"},
      {-0.0, "0"},
      {-7.0, "-7"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {1.5e-7, "1.5e-07"},
      {1234567.5, "1.2345675e+06"},
      {9007199254740993.0, "9007199254740992"},  // the double nearest 2^53+1
      {2.5e18, "2500000000000000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.v), c.want) << c.v;
}

TEST(FormatJSONNumber, GoEncoderRules) {
  struct Case {
    double v;
    std::string_view want;
  };
  // 1e-6 and 1e-7 straddle the lower limit of plain decimals, 1e20 and 1e21 the upper one.
  const Case cases[] = {
      {3.0, "3"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e22, "1.5e+22"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {kNaN, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJSONNumber(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace vorn::text
