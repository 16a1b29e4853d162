#include "cli/internal/text/number.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace vorn::text {

namespace {

// Decimal digits of |v|: value = 0.d * 10^dp, no trailing zeros; zero has
// no digits.
struct Digits {
  std::string d;
  int nd = 0;
  int dp = 0;
};

// prec < 0: the shortest digits that read back as v; otherwise exactly
// prec+1 significant digits, correctly rounded (trailing zeros dropped).
Digits digitsOf(double v, int prec) {
  Digits out;
  // "d.ddd...e-308": the digits plus sign, point and exponent.
  std::string buf(static_cast<std::size_t>(std::max(prec, 17)) + 16, '\0');
  double a = std::fabs(v);
  char* first = buf.data();
  char* last = first + buf.size();
  auto res = prec < 0 ? std::to_chars(first, last, a, std::chars_format::scientific)
                      : std::to_chars(first, last, a, std::chars_format::scientific, prec);
  std::string_view s(first, static_cast<std::size_t>(res.ptr - first));
  std::size_t e = s.find('e');
  out.d.reserve(e);
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') out.d.push_back(s[i]);
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.nd = static_cast<int>(out.d.size());
  out.dp = out.nd == 0 ? 0 : exp + 1;
  return out;
}

void fmtF(std::string& dst, bool neg, const Digits& d, int prec) {
  if (neg) dst.push_back('-');
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    dst.append(d.d, 0, static_cast<std::size_t>(m));
    dst.append(static_cast<std::size_t>(d.dp - m), '0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      dst.push_back(0 <= j && j < d.nd ? d.d[j] : '0');
    }
  }
}

void fmtE(std::string& dst, bool neg, const Digits& d, int prec) {
  if (neg) dst.push_back('-');
  dst.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      dst.append(d.d, static_cast<std::size_t>(i), static_cast<std::size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back('e');
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  dst.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    dst.push_back('0');
    dst.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

void fixedF(std::string& dst, double v, int prec) {
  // Enough for the 309 integer digits of DBL_MAX plus the fraction.
  std::string buf(static_cast<std::size_t>(prec) + 400, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
  dst.append(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
}

}  // namespace

std::string formatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt != 'e' && fmt != 'f') fmt = 'g';
  bool neg = std::signbit(v);
  std::string out;
  if (prec < 0) {
    Digits d = digitsOf(v, -1);
    switch (fmt) {
      case 'e':
        fmtE(out, neg, d, std::max(d.nd - 1, 0));
        return out;
      case 'f':
        fmtF(out, neg, d, std::max(d.nd - d.dp, 0));
        return out;
      default: {
        int exp = d.dp - 1;
        if (exp < -4 || exp >= 6) {
          fmtE(out, neg, d, d.nd - 1);
        } else {
          fmtF(out, neg, d, std::max(d.nd - d.dp, 0));
        }
        return out;
      }
    }
  }
  switch (fmt) {
    case 'f':
      fixedF(out, v, prec);
      return out;
    case 'e': {
      Digits d = digitsOf(v, prec);
      fmtE(out, neg, d, prec);
      return out;
    }
    default: {
      if (prec == 0) prec = 1;
      Digits d = digitsOf(v, prec - 1);
      int eprec = prec;
      if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > d.nd) prec = d.nd;
        fmtE(out, neg, d, prec - 1);
        return out;
      }
      if (prec > d.dp) prec = d.nd;
      fmtF(out, neg, d, std::max(prec - d.dp, 0));
      return out;
    }
  }
}

std::string formatNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e21) {
    if (v == 0) return "0";
    return formatFloat(v, 'f', 0);
  }
  return formatFloat(v, 'g', -1);
}

std::string formatJSONNumber(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = formatFloat(v, 'e', -1);
    // e-07 -> e-7: a negative exponent is written without a leading zero.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // From 2^53 on every double is a whole number, and its shortest form ends
  // in made-up zeros (2^64 would read 18446744073709552000): it is written
  // with its exact digits instead, so a number read from a reply (2^64, too
  // large for 64 bits) is written back as it came.
  if (a >= 9007199254740992.0) return fmt::format("{:.0f}", v);
  return formatFloat(v, 'f', -1);
}

}  // namespace vorn::text
