#include "cli/internal/agent/params.hpp"

#include "cli/internal/text/json.hpp"

namespace vorn::agent {


int64_t numberOf(const json& params, std::string_view key) { return text::jint(params, key); }

std::string textOf(const json& params, std::string_view key) {
  const json* v = text::findMember(params, key);
  return v ? plainText(*v) : std::string();
}

std::string plainText(const json& v) { return text::jtext(v); }

std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vorn::agent
