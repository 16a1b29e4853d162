#include "cli/internal/text/url.hpp"

#include <algorithm>
#include <cstddef>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::text {

namespace {

bool isHex(char c) { return hexDigit(c) >= 0; }
int unhex(char c) { return hexDigit(c); }

enum class Part { Host, Path, Fragment };

bool shouldEscape(unsigned char c, Part mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Part::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      if (mode == Part::Path) return c == '?';
      if (mode == Part::Fragment) return false;
      return true;
    default: break;
  }
  if (mode == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::optional<std::string> unescape(std::string_view s, Part mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // In a host, escapes stand only for non-ASCII bytes (and %25 in a zone).
      if (mode == Part::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if (mode == Part::Host && c < 0x80 && shouldEscape(c, mode)) return std::nullopt;
    out += static_cast<char>(c);
    i++;
  }
  return out;
}

std::string escape(std::string_view s, Part mode) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool validEncoded(std::string_view s, Part mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// The written form of a decoded part: as the user wrote it when that was a
// valid encoding of the same text, otherwise escaped.
std::string escaped(const std::string& decoded, const std::string& raw, Part mode) {
  if (!raw.empty() && validEncoded(raw, mode)) {
    auto d = unescape(raw, mode);
    if (d && *d == decoded) return raw;
  }
  return escape(decoded, mode);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::str() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority || !host.empty()) {
    if (!host.empty() || !path.empty() || hasUser) s += "//";
    s += escape(host, Part::Host);
  }
  std::string p = escaped(path, rawPath, Part::Path);
  if (!p.empty() && p[0] != '/' && !host.empty()) s += '/';
  s += p;
  if (forceQuery || !rawQuery.empty()) s += "?" + rawQuery;
  if (!fragment.empty()) s += "#" + escaped(fragment, rawFragment, Part::Fragment);
  return s;
}

std::optional<URL> parseURL(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  URL u;
  std::string_view frag;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, + - .
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  u.scheme = asciiLower(u.scheme);
  if (u.scheme.empty()) return std::nullopt;

  auto q = rest.find('?');
  if (!rest.empty() && rest.back() == '?' && q == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return std::nullopt;  // opaque or no host

  std::string_view authority = rest.substr(2);
  rest = {};
  if (auto slash = authority.find('/'); slash != std::string_view::npos) {
    rest = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  u.hasAuthority = true;
  std::string_view hostPart = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    hostPart = authority.substr(at + 1);
  }
  if (hostPart.starts_with("[")) {
    auto close = hostPart.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(hostPart.substr(close + 1))) return std::nullopt;
  } else if (auto colon = hostPart.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(hostPart.substr(colon))) return std::nullopt;
  }
  auto host = unescape(hostPart, Part::Host);
  if (!host) return std::nullopt;
  u.host = std::move(*host);

  auto path = unescape(rest, Part::Path);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  if (escape(u.path, Part::Path) != rest) u.rawPath = std::string(rest);

  if (!frag.empty()) {
    auto f = unescape(frag, Part::Fragment);
    if (!f) return std::nullopt;
    u.fragment = std::move(*f);
    if (escape(u.fragment, Part::Fragment) != frag) u.rawFragment = std::string(frag);
  }
  return u;
}

bool hasQueryOrFragment(std::string_view raw) {
  // In a URL that parses, a "?" or "#" can only start the query or fragment
  // (even an empty one: "http://h/?").
  return parseURL(trimSpace(raw)) && raw.find_first_of("?#") != std::string_view::npos;
}

std::optional<std::string> normalBaseURL(std::string_view raw) {
  auto u = parseURL(trimSpace(raw));
  if (!u) return std::nullopt;
  if (u->scheme != "http" && u->scheme != "https") return std::nullopt;
  if (u->hostname().empty() || u->hasUser) return std::nullopt;
  if (hasQueryOrFragment(raw)) return std::nullopt;
  std::string s = u->str();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace {

// Form decoding of one query component: %XX escapes and "+" for a space.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out += c == '+' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery.substr(0, rawQuery.find('&'));
    rawQuery.remove_prefix(std::min(rawQuery.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = unescapeQuery(pair.substr(0, eq));
    auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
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

}  // namespace vorn::text
