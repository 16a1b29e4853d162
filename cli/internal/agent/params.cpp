#include "cli/internal/agent/params.hpp"

#include "cli/internal/text/json.hpp"

namespace vorn::agent {


std::string memberText(const json& params, std::string_view key) {
  const json* v = text::findMember(params, key);
  return v ? text::jtext(*v) : std::string();
}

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
