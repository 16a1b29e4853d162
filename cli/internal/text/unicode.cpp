#include "cli/internal/text/unicode.hpp"

#include <algorithm>
#include <cstdint>

namespace vorn::text {

namespace detail {
struct RuneRange {
  std::uint32_t lo, hi;
};
extern const RuneRange kPrintRanges[];
extern const std::size_t kPrintRangeCount;
struct RuneFold {
  std::uint32_t from, to;
};
extern const RuneFold kFolds[];
extern const std::size_t kFoldCount;
}  // namespace detail

namespace {

inline bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = s.size();
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !cont(p[1])) return {kRuneError, 1};
    return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;   // no surrogates
    if (n < 2 || p[1] < lo || p[1] > hi) return {kRuneError, 1};
    if (n < 3 || !cont(p[2])) return {kRuneError, 1};
    return {char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;        // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    if (n < 2 || p[1] < lo || p[1] > hi) return {kRuneError, 1};
    if (n < 3 || !cont(p[2])) return {kRuneError, 1};
    if (n < 4 || !cont(p[3])) return {kRuneError, 1};
    return {char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
  }
  return {kRuneError, 1};
}

DecodedRune decodeLastRune(std::string_view s) {
  std::size_t end = s.size();
  if (end == 0) return {kRuneError, 0};
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && cont(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune r = decodeRune(s.substr(start));
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += decodeRune(s.substr(i)).size;
    }
    ++n;
  }
  return n;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string toValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;  // the previous byte belonged to an invalid run
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      invalid = false;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.size == 1) {
      ++i;
      if (!invalid) out.append(replacement);
      invalid = true;
      continue;
    }
    invalid = false;
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

bool isSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* begin = detail::kPrintRanges;
  const auto* end = begin + detail::kPrintRangeCount;
  // The first range whose upper end is at or above r.
  const auto* it = std::lower_bound(begin, end, r,
                                    [](const detail::RuneRange& g, char32_t v) { return g.hi < v; });
  return it != end && it->lo <= r;
}

char32_t simpleFold(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r;
  const auto* begin = detail::kFolds;
  const auto* end = begin + detail::kFoldCount;
  const auto* it = std::lower_bound(begin, end, r,
                                    [](const detail::RuneFold& f, char32_t v) { return f.from < v; });
  return it != end && it->from == r ? static_cast<char32_t>(it->to) : r;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune x = decodeRune(a), y = decodeRune(b);
    if (x.rune != y.rune && simpleFold(x.rune) != simpleFold(y.rune)) return false;
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  return a.empty() && b.empty();
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
    if (!isSpace(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    DecodedRune r = decodeLastRune(s);
    if (!isSpace(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace vorn::text
