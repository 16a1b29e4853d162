// Duration texts: "1h30m", "1.5s", "500ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::text {

// A duration read from its text: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, μs, ms, s,
// m, h), e.g. "300ms", "-1.5h", "2h45m"; "0" alone is zero. Error texts:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
// (the quoted texts escape every non-ASCII or control byte as \xHH).
sys::Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// The text of d: below a second in one unit (ns, µs or ms, with a fraction
// where needed); from a second on as hours, minutes and seconds, leading
// zero units left out: "0s", "1ns", "1.5µs", "500ms", "1.5s", "1m5s",
// "1h0m0s", "-2m3.5s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace vorn::text
