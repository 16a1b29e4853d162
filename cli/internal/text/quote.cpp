/*
 * Writes arbitrary bytes as readable text, escaping what cannot be printed. appendQuoted does the
 * work: it decodes one code point at a time and either copies it or picks an escape. quote runs it
 * on an empty string, and displayText calls quote for single unprintable characters, so both give
 * the same escapes.
 */
#include "cli/internal/text/quote.hpp"

#include "cli/internal/text/unicode.hpp"

namespace vorn::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Highest digit first, padded with zeros: 0xA0 in four digits gives "00a0". Bits above the
// requested digits are dropped, so the caller picks a width that fits.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    std::size_t width = 1;
    if (c >= 0x80) {
      DecodedRune d = decodeRune(s.substr(i));
      // A valid character from 0x80 up takes at least two bytes, so size 1 can only mean an error.
      // A real U+FFFD has size 3 and passes.
      if (d.size == 1) {  // a byte of an invalid sequence
        out += "\\x";
        appendHex(out, c, 2);
        ++i;
        continue;
      }
      r = d.rune;
      width = d.size;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string displayText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
    std::string_view one = s.substr(0, r.size);
    bool bad = r.rune == kRuneError && r.size == 1;
    if (!bad && isPrint(r.rune)) {
      out += one;
    } else {
      std::string q = quote(one);
      out.append(q, 1, q.size() - 2);  // without the quotes
    }
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace vorn::text
