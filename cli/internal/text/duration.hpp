// Duration texts: "1h30m", "1.5s", "500ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/sys/error.hpp"

namespace vorn::text {

// Why a text is no duration: a typed cause of parseDuration's errors, for
// callers that put it in their own words.
struct DurationFault : sys::Cause {
  enum class Kind {
    Malformed,    // "abc", "", ".s", " 5s"
    NoUnit,       // "90", "1h30"
    UnknownUnit,  // "1d", "1h 30m" (`unit` holds it as written)
    TooLong,      // "3000000h": past the longest duration
  };
  Kind kind = Kind::Malformed;
  std::string unit;
  DurationFault(Kind k, std::string u) : kind(k), unit(std::move(u)) {}
};

// The longest duration there is, either way (about 106 days).
inline constexpr std::string_view kLongestDuration = "2562047h47m16.854775807s";

// A duration read from its text: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, μs, ms, s,
// m, h), e.g. "300ms", "-1.5h", "2h45m"; "0" alone is zero. Error texts
// (the texts quoted as text::quote does), each with a DurationFault:
//   "x" is not a duration such as 30s, 5m or 1h30m
//   "1" has a number without its unit (h, m, s, ms, us or ns)
//   "1x" has the unit "x"; a duration's units are h, m, s, ms, us and ns
//   "3000000h" is longer than a duration can be (2562047h47m16.854775807s)
sys::Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// The text of d: below a second in one unit (ns, µs or ms, with a fraction
// where needed); from a second on as hours, minutes and seconds, leading
// zero units left out: "0s", "1ns", "1.5µs", "500ms", "1.5s", "1m5s",
// "1h0m0s", "-2m3.5s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace vorn::text
