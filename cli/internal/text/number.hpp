// The texts of numbers: a double in fixed, exponent or shortest form, as
// shown to the user and as written in JSON.
#pragma once

#include <string>

namespace vorn::text {

// v as fixed-point ('f'), exponent form ('e') or either ('g'; any other
// letter is treated as 'g'), with prec digits after the point ('f', 'e') or
// prec significant digits ('g'). prec -1 gives the shortest digits that read
// back as v; prec >= 0 rounds the exact value half to even, as printf does.
// 'g' uses exponent form when the exponent is below -4 or at least prec (at
// least 6 with prec -1: 1e+06, 0.0001, 1e-05), and drops trailing zeros.
// NaN, +Inf, -Inf give "NaN", "+Inf", "-Inf". Exponents have at least two
// digits (1e+21, 1e-07).
//   formatFloat(1.25, 'f', 1) == "1.2"   formatFloat(0.1, 'g', -1) == "0.1"
std::string formatFloat(double v, char fmt, int prec);

// The display text of a number: a whole number below 1e21 in magnitude as an
// integer ("3", "-0" gives "0", "100000000000000000000"); anything else as
// shortest %g ("0.5", "1e+21", "1e-07", "1.234567e+06"). NaN and infinities
// as formatFloat gives them.
std::string formatNumber(double v);

// The JSON text of a double: shortest digits, plain decimal for 1e-6 <= |v| <
// 1e21 ("3", "-0", "0.1", "100000000000000000000"), exponent form otherwise
// with one-digit negative exponents kept short ("1e+21", "1e-7", "1.5e-10").
// From 2^53 to 1e21, where every double is whole, its exact digits
// ("18446744073709551616" for 2^64, not the rounded "18446744073709552000").
// NaN and infinities, which JSON cannot hold, give "null".
std::string formatJSONNumber(double v);

}  // namespace vorn::text
