/*
 * Turns a typed size into bytes through three parsers stacked on one another. The base parser
 * matches a number with a mandatory unit, scales it in floating point and truncates the result to
 * a 64-bit integer. The next adds a floor of 1 GB, and the last also insists on a multiple of GiB.
 * An error from a lower layer passes up unchanged, so each layer words just its own refusal.
 */
#include "cli/internal/cmd/sizes.hpp"

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

sys::Result<std::int64_t> parseByteSize(std::string_view s) {
  static const RE2& re = []() -> const RE2& {
    // UTF-8, so that case-insensitive matching folds as Unicode does: KELVIN
    // SIGN is a k. Digits and blanks are ASCII only.
    RE2::Options opts;
    opts.set_log_errors(false);
    auto* r = new RE2(R"((?i)^\s*(\d+(?:\.\d+)?)\s*([kmgtp]i?b?|b)\s*$)", opts);  // lives for the process
    if (!r->ok()) {
      std::fprintf(stderr, "vorn: internal error: size pattern: %s\n", r->error().c_str());
      std::abort();
    }
    return *r;
  }();
  std::string number, unit;
  if (!RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re, &number, &unit))
    return std::unexpected(usage(
        fmt::format("cannot read size {} -- a number with a unit: 100GB, 2TB, 50GiB", text::quote(s))));

  errno = 0;
  char* end = nullptr;
  double n = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || std::isinf(n))
    return std::unexpected(usage(fmt::format("cannot read size {}", text::quote(s))));

  // Must precede asciiLower, which works on ASCII letters, while the sign is three bytes of UTF-8.
  if (unit.starts_with("\xE2\x84\xAA")) unit.replace(0, 3, "k");  // KELVIN SIGN
  unit = text::asciiLower(unit);
  // Peeled from the end: "GiB" becomes "gi", then "g" with base 1024 and exponent 3. A bare "b"
  // ends up empty, so the factor is 1.
  if (!unit.empty() && unit.back() == 'b') unit.pop_back();
  double base = 1000;
  if (!unit.empty() && unit.back() == 'i') {
    base = 1024;
    unit.pop_back();
  }
  int exp = 0;
  if (!unit.empty()) {
    switch (unit[0]) {
      case 'k': exp = 1; break;
      case 'm': exp = 2; break;
      case 'g': exp = 3; break;
      case 't': exp = 4; break;
      case 'p': exp = 5; break;
      default: break;
    }
  }
  double bytes = n * std::pow(base, exp);
  // The limit is 2^63, which a double holds exactly; the cast below is undefined from there up.
  if (bytes >= 9223372036854775808.0)
    return std::unexpected(usage(fmt::format("size {} is out of range", text::quote(s))));
  return static_cast<std::int64_t>(bytes);
}

sys::Result<std::int64_t> parseSize(std::string_view s) {
  auto bytes = parseByteSize(s);
  if (!bytes) return bytes;
  if (*bytes < 1000000000)
    return std::unexpected(usage(fmt::format("size {} is below the smallest volume, 1GB", text::quote(s))));
  return bytes;
}

sys::Result<std::int64_t> parseResizeSize(std::string_view s) {
  auto bytes = parseSize(s);
  if (!bytes) return bytes;
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  if (*bytes % GiB == 0) return bytes;
  // For 50GB the quotient is 46, so the message offers 46GiB and 47GiB.
  std::int64_t below = *bytes / GiB;
  return std::unexpected(usage(fmt::format("a volume grows and shrinks in whole GiB: {} is not one -- use {}GiB or {}GiB",
                                           text::quote(s), below, below + 1)));
}

}  // namespace vorn::cmd
