/*
 * Turns loosely typed JSON values into text, integers and doubles, testing the type before each
 * typed read. strUtf8 is the common base: str wraps it, while num and numReal read JSON numbers
 * directly and otherwise parse its text as an optional sign and ASCII digits. Past the signed
 * 64-bit range, num clamps a JSON number and numReal keeps its magnitude. idOf goes through the
 * shared volume id reader instead, so its rules are stricter than those of num.
 */
#include "desktop/macos/core/Readers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "desktop/macos/core/Arithmetic.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string strUtf8(const Json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  if (v->is_number_unsigned()) {  // (before is_number_integer, which includes it)
    std::uint64_t u = v->get<std::uint64_t>();
    return std::to_string(u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u));
  }
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != std::trunc(d)) return fmt::format("{}", d);  // shortest round-trip text
    return std::to_string(saturatingInt(d));
  }
  // The replace handler puts U+FFFD where a nested string holds invalid UTF-8; the default handler
  // would throw.
  return v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString str(const Json* v) { return QString::fromStdString(strUtf8(v)); }

double numReal(const Json* v) {
  if (v) {
    if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
    if (v->is_number_integer()) return static_cast<double>(v->get<std::int64_t>());
    if (v->is_number_float()) {
      const double d = v->get<double>();
      return std::isnan(d) ? 0 : d;
    }
  }
  // Decimal digits past the 64-bit range keep their magnitude too.
  const std::string s = strUtf8(v);
  std::string_view t = s;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), isDigit)) return 0;
  // Parses s, not t, so that the sign counts. The digit check above has already ruled out
  // exponents, hex and "inf", which strtod would accept.
  return std::strtod(s.c_str(), nullptr);
}

std::int64_t num(const Json* v) {
  if (v) {
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_unsigned()) {
      std::uint64_t u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) return saturatingInt(v->get<double>());
  }
  const std::string s = strUtf8(v);
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    // from_chars accepts no plus sign, so the sign comes off here and only a minus is put back.
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  for (char c : t)
    if (!isDigit(c)) return 0;
  // Parse with the sign attached so that the most negative value fits.
  std::string digits = neg ? "-" + std::string(t) : std::string(t);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Text out of range gives 0, unlike a JSON number: "9223372036854775808" reads as 0, the same
  // value as a number as kMax.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return out;
}

std::int64_t idOf(const Json& obj, std::string_view key) {
  return vorn::text::volumeIdOf(vorn::text::memberOf(obj, key)).value_or(0);
}

}  // namespace vornvale
