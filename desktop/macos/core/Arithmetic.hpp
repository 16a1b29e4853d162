// Saturating arithmetic for reply numbers: sums and conversions that stop at
// the 64-bit limits instead of wrapping.
#pragma once

#include <cstdint>

namespace vornvale {

// A double cut toward zero to a 64-bit integer, clamped to the 64-bit range
// (NaN gives 0).
std::int64_t saturatingInt(double d);
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t saturatingSub(std::int64_t a, std::int64_t b);

}  // namespace vornvale
