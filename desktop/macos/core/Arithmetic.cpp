/*
 * Converts, adds and subtracts at 64 bits, clamping to the nearest end of the range, with each
 * out-of-range case caught before its result is used.
 */
#include "desktop/macos/core/Arithmetic.hpp"

#include <cmath>
#include <limits>

namespace vornvale {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

std::int64_t saturatingInt(double d) {
  // NaN fails both comparisons below, and casting it would be undefined.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Addition overflows only when both operands share a sign, so the sign of b names the end
  // passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

}  // namespace vornvale
