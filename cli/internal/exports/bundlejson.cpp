/*
 * Checks, rewrites and emits JSON as raw text, without building a tree of values. A recursive
 * scanner walks the input with one cursor and either only validates it or also appends a compact
 * copy to a caller's string. Compaction, raw insertion into the writer and the splitting of an
 * object into members all go through that scanner, so they accept the same grammar. The writer
 * builds output front to back and places commas from two flags instead of a stack of open
 * containers. The indenter is a separate pass that tracks just strings and brackets and validates
 * nothing, so it expects well-formed JSON.
 */
#include "cli/internal/exports/bundlejson.hpp"

#include <fmt/format.h>

#include <charconv>

#include "cli/internal/text/json.hpp"
#include "cli/internal/text/jsondepth.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::exports::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

// ---- a validating scanner over raw JSON -------------------------------------

struct Scanner {
  // Views the caller's text, which must outlive the scanner. The fields are filled by position in
  // brace initialisers further down, so their order matters.
  std::string_view s;
  std::size_t i = 0;
  std::string* out = nullptr;  // compact output, or null to only validate
  std::string err;
  bool escapeHTML = true;

  // Always returns false so callers can write "return fail(...)". The first error is kept, and the
  // message describes the byte at i, so callers move i onto the offending byte first. With i at
  // the end, `what` is ignored, which is why those calls pass an empty text.
  bool fail(std::string_view what) {
    if (err.empty()) {
      if (i >= s.size())
        err = "unexpected end of JSON input";
      else
        err = fmt::format("invalid character {} {}", describe(s[i]), what);
    }
    return false;
  }
  static std::string describe(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    // The quoted form has its outer double quotes cut off and single quotes put round it; the two
    // quote characters are handled above because their escaping differs between the styles.
    std::string q = text::quote(std::string_view(&c, 1));
    return "'" + q.substr(1, q.size() - 2) + "'";
  }
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  void emit(char c) {
    if (out) *out += c;
  }
  void emit(std::string_view t) {
    if (out) *out += t;
  }

  // `depth`: the lists and objects the value is inside.
  bool value(int depth) {
    ws();
    if (i >= s.size()) return fail("");
    char c = s[i];
    // Checked before recursing, so deeply nested input ends in an error instead of exhausting the
    // stack. Scalars are still accepted at the limit, as they nest no further.
    if ((c == '{' || c == '[') && depth >= text::kMaxJSONDepth) {
      err = "exceeded max depth";
      return false;
    }
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("looking for beginning of value");
    }
  }
  bool literal(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) {
      // Steps over the matching prefix so the error names the first wrong byte: for "trux", k
      // stops at 3 and the message expects 'e'.
      std::size_t k = 0;
      while (i + k < s.size() && k < lit.size() && s[i + k] == lit[k]) k++;
      i += k;
      return fail(fmt::format("in literal {} (expecting '{}')", lit, i < s.size() ? lit[k] : ' '));
    }
    emit(lit);
    i += lit.size();
    return true;
  }
  bool digits() {
    std::size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > st;
  }
  bool number() {
    std::size_t st = i;
    if (s[i] == '-') i++;
    if (i >= s.size()) return fail("");
    // A leading zero ends the integer part. In "01" the number is just "0", and the caller then
    // rejects the '1' as an unexpected character.
    if (s[i] == '0') {
      i++;
    } else if (!digits()) {
      return fail("in numeric literal");
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      if (!digits()) return fail("after decimal point in numeric literal");
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      i++;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
      if (!digits()) return fail("in exponent of numeric literal");
    }
    emit(s.substr(st, i - st));  // number text copied as it stands
    return true;
  }
  bool string() {
    // s[i] == '"'
    emit('"');
    i++;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        emit('"');
        i++;
        return true;
      }
      // Raw control characters are refused inside strings; they have to arrive as escapes.
      if (c < 0x20) return fail("in string literal");
      if (c == '\\') {
        if (i + 1 >= s.size()) {
          i++;
          return fail("");
        }
        char e = s[i + 1];
        if (e == 'u') {
          for (int k = 2; k < 6; k++) {
            if (i + k >= s.size()) {
              i += k;
              return fail("");
            }
            char h = s[i + k];
            if (!std::isxdigit(static_cast<unsigned char>(h))) {
              i += k;
              return fail("in \\u hexadecimal character escape");
            }
          }
          // Escapes are checked but not decoded, so the source spelling survives, including the
          // case of the hex digits.
          emit(s.substr(i, 6));
          i += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          // Moves from the backslash to the character after it, so that the error reports the bad
          // escape letter.
          i++;
          return fail("in string escape code");
        }
        emit(s.substr(i, 2));
        i += 2;
        continue;
      }
      if (out) {
        if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
          appendU(*out, c);
          i++;
          continue;
        }
        // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9. Masking the low bit matches both,
        // and the same bit then picks 2028 or 2029. This happens whatever escapeHTML says.
        if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xa8) {
          appendU(*out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
          i += 3;
          continue;
        }
        *out += static_cast<char>(c);
      }
      i++;
    }
    return fail("");
  }
  bool object(int depth) {
    emit('{');
    i++;
    ws();
    // An empty object is accepted only here. After a comma the loop insists on a key, so {"a":1,}
    // fails.
    if (i < s.size() && s[i] == '}') {
      emit('}');
      i++;
      return true;
    }
    for (;;) {
      ws();
      if (i >= s.size() || s[i] != '"') return fail("looking for beginning of object key string");
      if (!string()) return false;
      ws();
      if (i >= s.size() || s[i] != ':') return fail("after object key");
      emit(':');
      i++;
      if (!value(depth)) return false;
      ws();
      if (i >= s.size()) return fail("");
      if (s[i] == ',') {
        emit(',');
        i++;
        continue;
      }
      if (s[i] == '}') {
        emit('}');
        i++;
        return true;
      }
      return fail("after object key:value pair");
    }
  }
  bool array(int depth) {
    emit('[');
    i++;
    ws();
    // Same idea as in object(): once past this test a value must follow, so [1,] fails in value()
    // at the ']'.
    if (i < s.size() && s[i] == ']') {
      emit(']');
      i++;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      ws();
      if (i >= s.size()) return fail("");
      if (s[i] == ',') {
        emit(',');
        i++;
        continue;
      }
      if (s[i] == ']') {
        emit(']');
        i++;
        return true;
      }
      return fail("after array element");
    }
  }
  bool whole() {
    // Depth 0 means outside any container; trailing whitespace is allowed after the value, but
    // nothing else.
    if (!value(0)) return false;
    ws();
    if (i != s.size()) return fail("after top-level value");
    return true;
  }
};

// Decodes a JSON string literal starting at s[i] (a '"'); advances i past it.
bool decodeString(std::string_view s, std::size_t& i, std::string& out) {
  // Reads four hex digits at `at` without moving i, so the caller can look ahead at a possible
  // second escape before accepting it.
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < 4; k++) {
      char h = s[at + k];
      int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<unsigned>(d);
    }
    return true;
  };
  // Appends one code point as UTF-8 in one to four bytes; 0xe9 becomes c3 a9.
  auto put = [&](char32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xc0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xe0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    }
  };
  i++;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i++;
      return true;
    }
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned v;
        if (!hex4(i, v)) return false;
        i += 4;
        if (v >= 0xd800 && v < 0xdc00) {
          unsigned lo;
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' && hex4(i + 2, lo) && lo >= 0xdc00 && lo < 0xe000) {
            i += 6;
            put(0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00));
          } else {
            put(0xfffd);
          }
        } else if (v >= 0xdc00 && v < 0xe000) {
          put(0xfffd);
        } else {
          put(v);
        }
        break;
      }
      default: return false;
    }
  }
  return false;
}

}  // namespace

void appendString(std::string& out, std::string_view s, bool escapeHTML) { out += text::quoteJSON(s, escapeHTML); }

// Runs before each key or value. A value that follows a key takes no comma; anything else gets one
// unless it is the first in its container.
void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

void Writer::beginObject() {
  sep();
  out_ += '{';
  // Set after sep(), which has to use the flag for the parent's comma before it is reset for the
  // new container.
  first_ = true;
}
void Writer::endObject() {
  out_ += '}';
  // The closed container now counts as an element of its parent, so the next sibling gets a comma.
  // This holds for empty containers too, and is what makes one flag enough for any nesting.
  first_ = false;
}
void Writer::beginArray() {
  sep();
  out_ += '[';
  first_ = true;
}
void Writer::endArray() {
  out_ += ']';
  first_ = false;
}
void Writer::key(std::string_view k) {
  sep();
  appendString(out_, k, escapeHTML_);
  out_ += ':';
  afterKey_ = true;
}
void Writer::string(std::string_view v) {
  sep();
  appendString(out_, v, escapeHTML_);
}
void Writer::integer(std::int64_t v) {
  sep();
  out_ += fmt::format("{}", v);
}
void Writer::unsignedInteger(std::uint64_t v) {
  sep();
  out_ += fmt::format("{}", v);
}
void Writer::boolean(bool v) {
  sep();
  out_ += v ? "true" : "false";
}
sys::Status Writer::raw(std::string_view value) {
  // Compacted before sep(), so on invalid input neither the buffer nor the comma flags have
  // changed.
  auto c = compact(value, escapeHTML_);
  if (!c) return std::unexpected(c.error());
  sep();
  out_ += *c;
  return {};
}

sys::Result<std::string> compact(std::string_view value, bool escapeHTML) {
  std::string out;
  out.reserve(value.size());
  Scanner sc{value, 0, &out, {}, escapeHTML};
  if (!sc.whole()) return sys::fail(sc.err);
  return out;
}

// Whitespace outside strings is dropped and laid out afresh. The prefix goes after each newline,
// not before the first line. With two spaces as `by`, {"a":[]} becomes three lines: {, then "a":
// [] indented by two spaces, then }.
std::string indent(std::string_view src, std::string_view prefix, std::string_view by) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool needIndent = false, inString = false, escaped = false;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int d = 0; d < depth; d++) out += by;
  };
  for (char c : src) {
    if (inString) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket waits until a first element shows up, which keeps {}
    // and [] on one line. Depth rises only here, so the closing case lowers it only when this has
    // run.
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      depth++;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          depth--;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string sanitizeUTF8(std::string_view s) { return text::toValidUTF8(s); }

// Returns decoded names paired with the value text exactly as written, inner whitespace included.
sys::Result<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view text) {
  Scanner sc{text, 0, nullptr, {}};
  // The whole text is validated first; the unchecked text[i] reads and the skipped ':' below
  // depend on it.
  if (!sc.whole()) return sys::fail(sc.err);
  std::vector<std::pair<std::string, std::string>> members;
  std::size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  };
  ws();
  if (i >= text.size() || text[i] != '{') return sys::fail("not a JSON object");
  i++;
  ws();
  if (text[i] == '}') return members;
  for (;;) {
    ws();
    std::string name;
    if (!decodeString(text, i, name)) return sys::fail("bad object key");
    ws();
    i++;  // ':'
    ws();
    Scanner v{text, i, nullptr, {}};
    // Starts at depth 1 because the value sits inside the outer object, giving the same depth
    // limit as the full scan. Afterwards v.i is just past the value.
    if (!v.value(1)) return sys::fail(v.err);
    std::string raw(text.substr(i, v.i - i));
    i = v.i;
    bool replaced = false;
    for (auto& m : members)
      if (m.first == name) m.second = raw, replaced = true;
    if (!replaced) members.emplace_back(std::move(name), std::move(raw));
    ws();
    if (text[i] == ',') {
      i++;
      continue;
    }
    break;  // '}' (validated above)
  }
  return members;
}

}  // namespace vorn::exports::json
