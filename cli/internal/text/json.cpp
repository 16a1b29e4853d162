#include "cli/internal/text/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/jsondepth.hpp"
#include "cli/internal/text/number.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  out.push_back('"');
  std::size_t start = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && !(escapeHTML && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source, so they are escaped.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

template <class J>
void encodeScalar(std::string& out, const J& v, const JSONStyle& st) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_float:
      out += formatJSONNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const typename J::string_t&>(), st.escapeHTML);
      return;
    default:  // null, binary, discarded
      out += "null";
      return;
  }
}

// Walks the value with an explicit stack, so deep nesting cannot exhaust
// the thread's stack.
template <class J>
void encode(std::string& out, const J& root, const JSONStyle& st) {
  struct Frame {
    typename J::const_iterator it, end;
    bool object;
    bool first;
  };
  std::vector<Frame> stack;
  const J* v = &root;
  for (;;) {
    if ((v->is_array() || v->is_object()) && !v->empty()) {
      out.push_back(v->is_object() ? '{' : '[');
      stack.push_back(Frame{v->cbegin(), v->cend(), v->is_object(), true});
    } else if (v->is_array()) {
      out += "[]";
    } else if (v->is_object()) {
      out += "{}";
    } else {
      encodeScalar(out, *v, st);
    }
    v = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.it == f.end) {
        if (st.indent > 0) newline(out, st.indent, static_cast<int>(stack.size()) - 1);
        out.push_back(f.object ? '}' : ']');
        stack.pop_back();
        continue;
      }
      if (!f.first) out.push_back(',');
      f.first = false;
      if (st.indent > 0) newline(out, st.indent, static_cast<int>(stack.size()));
      if (f.object) {
        appendString(out, f.it.key(), st.escapeHTML);
        out.push_back(':');
        if (st.indent > 0) out.push_back(' ');
      }
      v = &*f.it;
      ++f.it;
      break;
    }
    if (!v) return;
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The four hex digits at s[i..i+4), or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    if (!isHex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Rewrites text into a form the strict parser reads as parseJSON promises:
// invalid UTF-8 bytes in strings become U+FFFD (one per byte), unpaired
// surrogate escapes become \ufffd, and a lone -0 keeps its sign. Returns
// false when nesting goes deeper than kMaxJSONDepth.
bool sanitize(std::string_view s, std::string& out) {
  out.reserve(s.size());
  int depth = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      out.push_back(c);
      ++i;
      std::size_t start = i;
      while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b == '"') break;
        if (b == '\\') {
          if (i + 1 < s.size() && s[i + 1] == 'u') {
            int u = hex4(s, i + 2);
            if (u >= 0xD800 && u <= 0xDFFF) {
              bool paired = false;
              if (u < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
                int lo = hex4(s, i + 8);
                paired = lo >= 0xDC00 && lo <= 0xDFFF;
              }
              out.append(s.substr(start, i - start));
              if (paired) {
                out.append(s.substr(i, 12));
                i += 12;
              } else {
                out += "\\ufffd";
                i += 6;
              }
              start = i;
              continue;
            }
          }
          i += 2;  // the escaped character is checked by the parser
          continue;
        }
        if (b < 0x80) {
          ++i;
          continue;
        }
        DecodedRune r = decodeRune(s.substr(i));
        if (r.size == 1) {
          out.append(s.substr(start, i - start));
          out += "\xEF\xBF\xBD";
          start = ++i;
          continue;
        }
        i += r.size;
      }
      i = std::min(i, s.size());
      out.append(s.substr(start, i - start));
      if (i < s.size()) out.push_back(s[i++]);
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '0' &&
               !(i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E'))) {  // not an exponent's sign
      char n = i + 2 < s.size() ? s[i + 2] : ' ';
      if (!(n == '.' || n == 'e' || n == 'E' || (n >= '0' && n <= '9'))) {
        // The parser would read -0 as the integer 0; the value keeps its sign.
        out += "-0.0";
        i += 2;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return true;
}

template <class J>
const J* member(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

void appendJSON(std::string& out, const nlohmann::json& v, JSONStyle style) { encode(out, v, style); }
void appendJSON(std::string& out, const nlohmann::ordered_json& v, JSONStyle style) { encode(out, v, style); }

std::string encodeJSON(const nlohmann::json& v, JSONStyle style) {
  std::string out;
  encode(out, v, style);
  return out;
}

std::string encodeJSON(const nlohmann::ordered_json& v, JSONStyle style) {
  std::string out;
  encode(out, v, style);
  return out;
}

std::string quoteJSON(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s, escapeHTML);
  return out;
}

std::optional<nlohmann::json> parseJSON(std::string_view text) {
  // A NUL byte is never valid JSON, but the parser takes it for the end of
  // input, which would let "{...}\0garbage" through.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    std::string clean;
    if (!sanitize(text, clean)) return std::nullopt;
    // The parser itself refuses numbers out of double range (1e400).
    nlohmann::json v = nlohmann::json::parse(clean, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

const nlohmann::json* findMember(const nlohmann::json& obj, std::string_view key) { return member(obj, key); }

const nlohmann::json& memberOf(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json null;
  const auto* v = member(obj, key);
  return v ? *v : null;
}

nlohmann::json memberOf(nlohmann::json&& obj, std::string_view key) { return memberOf(obj, key); }

const nlohmann::json& objectOf(const nlohmann::json& v) {
  static const nlohmann::json empty = nlohmann::json::object();
  return v.is_object() ? v : empty;
}

nlohmann::json objectOf(nlohmann::json&& v) {
  if (v.is_object()) return std::move(v);
  return nlohmann::json::object();
}

const nlohmann::json& objectOf(const nlohmann::json& obj, std::string_view key) {
  return objectOf(memberOf(obj, key));
}

nlohmann::json objectOf(nlohmann::json&& obj, std::string_view key) { return objectOf(obj, key); }

const nlohmann::json& objectOf(const std::optional<nlohmann::json>& v) {
  static const nlohmann::json empty = nlohmann::json::object();
  return v ? objectOf(*v) : empty;
}

std::string jstr(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

double jnum(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

std::int64_t jint(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (!v) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (v->type()) {
    case nlohmann::json::value_t::number_integer:
      return v->get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      double d = v->get<double>();
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775808.0) return kMax;
      if (d < -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(d);
    }
    default:
      return 0;
  }
}

std::optional<bool> flag(const nlohmann::json& v, Spellings accepted) {
  if (v.is_boolean()) return v.get<bool>();
  if (accepted == Spellings::Boolean) return std::nullopt;
  if (v.is_number()) {
    const double d = v.get<double>();
    if (d == 1) return true;
    if (d == 0) return false;
    return std::nullopt;
  }
  if (accepted != Spellings::Words || !v.is_string()) return std::nullopt;
  const std::string& w = v.get_ref<const std::string&>();
  for (const char* yes : {"true", "yes", "1"})
    if (iequalsASCII(w, yes)) return true;
  for (const char* no : {"false", "no", "0"})
    if (iequalsASCII(w, no)) return false;
  return std::nullopt;
}

std::optional<bool> flag(const nlohmann::json& obj, std::string_view key, Spellings accepted) {
  const auto* v = member(obj, key);
  return v ? flag(*v, accepted) : std::nullopt;
}

std::optional<bool> adminFlag(const nlohmann::json& record) { return flag(record, "is_admin", Spellings::Boolean); }

std::string jtext(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return formatNumber(v.get<double>());
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      return encodeJSON(v, JSONStyle{.indent = 0});
    default:
      return "";
  }
}

}  // namespace vorn::text
