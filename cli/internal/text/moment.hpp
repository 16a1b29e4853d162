// Moments as the service writes them: RFC 3339 date-times
// ("2026-05-01T12:00:00Z", "2026-05-01T12:00:00.5+02:00") and the looser
// forms some readers also take (a blank for the "T", no zone meaning UTC, an
// offset without its colon). One reader; each caller states which forms it
// takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::text {

// A moment: whole seconds since 1970-01-01T00:00:00Z and the fraction.
struct Moment {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0 .. 999999999 (digits past the ninth are dropped)

  std::chrono::system_clock::time_point timePoint() const;
  friend bool operator==(const Moment&, const Moment&) = default;
};

// The forms a reader takes. The default is strict RFC 3339 ("T" and "Z" in
// either case, the offset's colon, a fraction allowed).
struct MomentForm {
  enum class Zone { Required, Optional, None };       // without one: UTC
  enum class Fraction { Allowed, Required, None };    // "." or "," and at least one digit
  char separator = 'T';                               // between date and time ('T': "t" too)
  Zone zone = Zone::Required;
  Fraction fraction = Fraction::Allowed;
  bool compactOffset = false;                         // also "+hhmm"
};

// "YYYY-MM-DD<sep>HH:MM:SS[.frac][Z|+hh:mm|-hh:mm]" and nothing else around
// it, as `form` allows; the date must exist, hours 00-23, minutes and seconds
// 00-59, offsets up to 23:59. nullopt for anything else.
std::optional<Moment> parseMoment(std::string_view s, MomentForm form = {});

}  // namespace vorn::text
