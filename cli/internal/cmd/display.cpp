// The display formatters every command shares: sizes, rates, ages, local
// times and the labels of a volume's settings.
#include "cli/internal/cmd/display.hpp"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/bytes.hpp"
#include "cli/internal/text/moment.hpp"
#include "cli/internal/text/number.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using json = nlohmann::json;

// A decimal floating-point number as the service's readers write it: an
// optional sign, digits with an optional fraction and exponent, or Inf,
// Infinity, NaN in any letter case. A number beyond the double range is no
// number; one too small for it reads as what it rounds to.
std::optional<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    std::string copy(s);
    errno = 0;
    double r = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(r)) return std::nullopt;
    return r;
  }
  if (ec != std::errc()) return std::nullopt;
  return neg ? -v : v;
}

// fmt's "%.Nf" of v, rounded as printf rounds.
std::string fixed(double v, int prec) { return text::formatFloat(v, 'f', prec); }

}  // namespace

std::string stored(const json& v) {
  if (v.is_null()) return "not measured";
  double n = 0;
  if (v.is_number()) {
    n = v.get<double>();
  } else if (v.is_string()) {
    std::string_view trimmed = text::trimSpace(v.get_ref<const std::string&>());
    auto parsed = parseFloat(trimmed);
    if (!parsed) return std::string(trimmed);
    n = *parsed;
  } else {
    return output::Str(v);
  }
  return text::byteSize(n, text::ByteForm::Stored);
}

std::string rate(const json& v) {
  if (!v.is_number()) return "";
  if (v.get<double>() == 0) return "idle";
  return stored(v) + "/s";
}

std::string ago(const json& v) {
  if (!v.is_number()) return "";
  double f = std::trunc(v.get<double>());
  constexpr double lim = 9223372036854775807.0;
  std::int64_t s = std::isnan(f) ? 0
                   : f >= lim    ? std::numeric_limits<std::int64_t>::max()
                   : f <= -lim   ? std::numeric_limits<std::int64_t>::min()
                                 : static_cast<std::int64_t>(f);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  if (s < 172800) return fixed(static_cast<double>(s) / 3600, 1) + " h";
  return fixed(static_cast<double>(s) / 86400, 0) + " days";
}

std::string localTime(const json& v) {
  std::string s = output::Str(v);
  if (s.empty()) return s;
  using F = text::MomentForm;
  auto m = text::parseMoment(s, {.zone = F::Zone::Optional});
  if (!m) m = text::parseMoment(s, {.separator = ' ', .zone = F::Zone::None});
  if (!m) return s;
  std::string out = localTime(m->timePoint());
  return out.empty() ? s : out;
}

std::string localTime(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string joinErrors(const json& list) {
  std::vector<std::string> parts;
  if (list.is_array())
    for (const auto& e : list) parts.push_back(output::Str(e));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

std::string compressionLabel(const json& algorithm, const json& level) {
  std::string a = output::Str(algorithm);
  if (a.empty()) return "zstd level 3";
  if (a == "off") return "off";
  std::string l = output::Str(level);
  if (l.empty()) return a;
  return a + " level " + l;
}

std::string encryptionLabel(const json& v, bool present) {
  if (!present || v.is_null()) return "unknown";
  std::string s = output::Str(v);
  if (s.empty() || s == "none") return "none";
  if (s == "customer" || s == "customer-key" || s == "customer_key") return "customer key";
  return s;
}

}  // namespace vorn::cmd
