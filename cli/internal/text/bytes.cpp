/*
 * Turns a byte count into display text, with byteSize() picking one formatter per form. Units are
 * chosen from the unrounded value and rounding comes last, so 999999 in the Decimal form reads
 * "1000.0 kB", not "1.0 MB". Only appGB() also looks at the rounded text before it settles on a
 * unit.
 */
#include "cli/internal/text/bytes.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "cli/internal/text/number.hpp"

namespace vorn::text {

namespace {

std::string fixed(double v, int decimals) { return formatFloat(v, 'f', decimals); }

std::string decimal(double n) {
  if (std::isnan(n)) return "0 B";
  if (n < 1000) {
    double t = std::trunc(n);
    // Converting a double outside the int64 range is undefined, so huge negatives and -infinity
    // are clamped before the cast.
    if (t < -9.2e18) t = -9.2e18;
    return std::to_string(static_cast<std::int64_t>(t)) + " B";
  }
  static constexpr std::string_view units[] = {"kB", "MB", "GB", "TB", "PB"};
  double v = n / 1000;
  std::size_t u = 0;
  while (v >= 1000 && u + 1 < std::size(units)) {
    v /= 1000;
    u++;
  }
  return fixed(v, 1) + " " + std::string(units[u]);
}

std::string stored(double n) {
  if (n == 0) return "nothing";
  if (n < 0) return "-" + stored(-n);
  if (n < 1e6) return fixed(std::max(1.0, std::round(n / 1e3)), 0) + " KB";
  if (n < 1e9) return fixed(std::round(n / 1e6), 0) + " MB";
  return fixed(n / 1e9, 1) + " GB";
}

std::string wholeBinary(double n) {
  const double gib = std::ldexp(n, -30);
  if (gib >= 1024) return fixed(gib / 1024, 0) + " TiB";
  return fixed(gib, 0) + " GiB";
}

std::string appGB(double bytes) {
  if (!std::isfinite(bytes)) return "\u2014";
  if (bytes < 0) return "unknown";
  const double g = std::ldexp(bytes, -30);
  if (g >= 1024.0) return fixed(g / 1024.0, 1) + " TB";
  // Compares the printed text, not a byte threshold: 53687091 rounds to "0.0" and becomes "51.2
  // MB", while one byte more gives "0.1 GB".
  if (bytes > 0 && fixed(g, 1) == "0.0") {
    for (const auto& [unit, shift] : {std::pair{"MB", 20}, std::pair{"KB", 10}}) {
      const double v = std::ldexp(bytes, -shift);
      if (fixed(v, 1) == "0.0") continue;
      return (v != std::floor(v) ? fixed(v, 1) : fixed(v, 0)) + " " + unit;
    }
    // Reached when even KB would print "0.0", at about 51 bytes or fewer; ceil turns 0.5 into "1
    // B".
    return fixed(std::ceil(bytes), 0) + " B";
  }
  return (g != std::floor(g) ? fixed(g, 1) : fixed(g, 0)) + " GB";
}

}  // namespace

std::string byteSize(double bytes, ByteForm form, int decimals) {
  switch (form) {
    case ByteForm::Decimal: return decimal(bytes);
    case ByteForm::Stored: return stored(bytes);
    case ByteForm::WholeBinary: return wholeBinary(bytes);
    case ByteForm::AppGB: return appGB(bytes);
    case ByteForm::FixedGiB: return fixed(std::ldexp(bytes, -30), decimals) + " GiB";
  }
  return {};
}

}  // namespace vorn::text
