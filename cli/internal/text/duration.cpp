/*
 * Turns duration texts into nanosecond counts and back. Reading strips a sign, adds up
 * number-and-unit pairs as an unsigned magnitude and applies the sign last, so the most negative
 * count can be read too; a refusal is an error carrying a DurationFault. Writing also splits off
 * the sign first, then fills a buffer from its end. The two directions share no state.
 */
#include "cli/internal/text/duration.hpp"

#include <cstdint>
#include <utility>

#include "cli/internal/text/quote.hpp"

namespace vorn::text {

namespace {

using Kind = DurationFault::Kind;

// What is wrong with `orig`, in words, with the kind for callers that word
// it their own way.
sys::Error fault(Kind kind, std::string_view orig, std::string_view unit = {}) {
  std::string text;
  switch (kind) {
    case Kind::Malformed:
      text = quote(orig) + " is not a duration such as 30s, 5m or 1h30m";
      break;
    case Kind::NoUnit:
      text = quote(orig) + " has a number without its unit (h, m, s, ms, us or ns)";
      break;
    case Kind::UnknownUnit:
      text = quote(orig) + " has the unit " + quote(unit) + "; a duration's units are h, m, s, ms, us and ns";
      break;
    case Kind::TooLong:
      text = quote(orig) + " is longer than a duration can be (" + std::string(kLongestDuration) + ")";
      break;
  }
  return sys::Error::typed(std::move(text), DurationFault(kind, std::string(unit)));
}
sys::Error invalid(std::string_view orig) { return fault(Kind::Malformed, orig); }
sys::Error tooLong(std::string_view orig) { return fault(Kind::TooLong, orig); }

// 2^63 is the magnitude of the lowest 64-bit count and one more than the highest. Both signs are
// summed against it, and parseDuration refuses the exact value for a positive duration at the end.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Nanoseconds in one unit, matched by exact case; 0 stands for an unknown unit and must be ruled
// out before dividing by the result.
std::uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // µs: micro sign or Greek mu
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

sys::Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero needs no unit only as this single digit; "00" goes on into the loop and fails for lack of
  // a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(invalid(orig));
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::unexpected(invalid(orig));
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying: at most 922337203685477580 passes, so the next value is at
      // most 9223372036854775809, which still fits in 64 bits for the check below.
      if (v > kLimit / 10) return std::unexpected(tooLong(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return std::unexpected(tooLong(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past 63 bits of precision are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits past the precision are still consumed, or the unit scan would stop on them; f and
        // scale stop growing together so that their ratio holds.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::unexpected(invalid(orig));  // ".s", "-.s"
    // Unit: everything up to the next number.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return std::unexpected(fault(Kind::NoUnit, orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = unitOf(u);
    if (unit == 0)
      return std::unexpected(fault(Kind::UnknownUnit, orig, u));
    if (v > kLimit / unit) return std::unexpected(tooLong(orig));
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, so 5 * 360'000'000'000 adds 30 minutes. The cast drops
    // what is below a nanosecond.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(tooLong(orig));
    }
    d += v;
    if (d > kLimit) return std::unexpected(tooLong(orig));
  }
  // Unsigned subtraction wraps, so a magnitude of 2^63 becomes the lowest count, which negating a
  // signed value could not reach.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kLimit - 1) return std::unexpected(tooLong(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

std::string formatDuration(std::chrono::nanoseconds dur) {
  // Built right to left; the longest is "-2562047h47m16.854775808s".
  char buf[32];
  // w is the index of the first byte in use. put does not check it, so buf must hold the longest
  // text, 25 characters.
  std::size_t w = sizeof buf;
  auto put = [&](char c) { buf[--w] = c; };
  auto putInt = [&](std::uint64_t v) {
    if (v == 0) {
      put('0');
      return;
    }
    while (v > 0) {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  // The fraction v / 10^prec without trailing zeros (and without the point
  // when it is zero); returns v / 10^prec.
  auto putFrac = [&](std::uint64_t v, int prec) {
    // Set by the first nonzero digit from the right. With v = 1'050 and prec = 3, the 0 is
    // skipped, 5 and 0 are put, then the point, leaving ".05" and returning 1.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = v % 10;
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  };

  std::int64_t n = dur.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000) {
    int prec = 0;
    put('s');
    if (u == 0) {
      put('0');
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      put('n');
    } else if (u < 1'000'000) {
      prec = 3;
      put('\xB5');  // µ, U+00B5
      put('\xC2');
    } else {
      prec = 6;
      put('m');
    }
    u = putFrac(u, prec);
    putInt(u);
  } else {
    put('s');
    u = putFrac(u, 9);
    putInt(u % 60);
    u /= 60;
    // Minutes appear once anything is left above the seconds, even as zero below hours: 3'600
    // seconds give "1h0m0s".
    if (u > 0) {
      put('m');
      putInt(u % 60);
      u /= 60;
      if (u > 0) {
        put('h');
        putInt(u);
      }
    }
  }
  if (neg) put('-');
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace vorn::text
