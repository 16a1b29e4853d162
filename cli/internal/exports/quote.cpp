/*
 * Turns a byte string into double-quoted, escaped text. quote walks the input once: ASCII bytes go
 * through a switch, and at a higher byte utf8Rune tries to decode one character, which printable
 * then has copied or written as a code point.
 */
#include "cli/internal/exports/quote.hpp"

#include <fmt/format.h>

namespace vorn::exports {

namespace {

// Returns the length of the sequence at i and sets *r; on 0, *r stays unset and must not be read.
std::size_t utf8Rune(std::string_view s, std::size_t i, char32_t* r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t v, min;
  if ((c & 0xe0) == 0xc0) n = 2, v = c & 0x1f, min = 0x80;
  else if ((c & 0xf0) == 0xe0) n = 3, v = c & 0x0f, min = 0x800;
  else if ((c & 0xf8) == 0xf0) n = 4, v = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = v << 6 | (b(i + k) & 0x3f);
  }
  // min catches overlong forms: 0xc0 0x80 decodes to 0, below 0x80.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *r = v;
  return n;
}

bool printable(char32_t r) {
  if (r < 0xa0) return false;  // C1 controls (ASCII is handled apart)
  switch (r) {
    case 0xad: case 0x2028: case 0x2029: case 0xfeff: case 0x200b: case 0x200e: case 0x200f:
      return false;
    default:
      // The mask catches the last two code points of each plane, such as 0x1ffff.
      return !(r >= 0xe000 && r <= 0xf8ff) && (r & 0xfffe) != 0xfffe;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    char32_t r;
    std::size_t n = utf8Rune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Skipping a single byte lets a valid character right after a stray one still be found.
      i++;
      continue;
    }
    if (printable(r)) out.append(s.substr(i, n));
    else if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    else out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace vorn::exports
