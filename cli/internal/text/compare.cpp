#include "cli/internal/text/compare.hpp"

#include <charconv>
#include <cmath>
#include <cctype>

#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::text {

using json = nlohmann::json;

std::optional<double> numberIn(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 40) return std::nullopt;
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
      return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

namespace {

std::optional<std::int64_t> portIn(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::int64_t p = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (ec != std::errc{} || end != s.data() + s.size() || p < 1 || p > 65535) return std::nullopt;
  return p;
}

std::optional<std::int64_t> portOf(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    const auto p = v->get<std::int64_t>();
    if (p >= 1 && p <= 65535) return p;
    return std::nullopt;
  }
  if (v->is_string()) return portIn(trimSpace(v->get_ref<const std::string&>()));
  return std::nullopt;
}

}  // namespace

std::optional<Portal> parsePortal(std::string_view s) {
  s = trimSpace(s);
  if (s.empty()) return std::nullopt;
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    Portal p{std::string(s.substr(1, close - 1)), std::nullopt};
    const std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return p;
    if (rest.front() != ':') return std::nullopt;
    p.port = portIn(rest.substr(1));
    if (!p.port) return std::nullopt;
    return p;
  }
  const auto colon = s.find(':');
  // Two colons or more: a bare IPv6 address, which gives no port.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
    return Portal{std::string(s), std::nullopt};
  Portal p{std::string(s.substr(0, colon)), portIn(s.substr(colon + 1))};
  if (!p.port || p.host.empty()) return std::nullopt;
  return p;
}

bool samePortal(const json& answered, const json* port, const json& asked, const json* askedPort) {
  if (!answered.is_string() || !asked.is_string()) return answered == asked;
  const auto a = parsePortal(answered.get_ref<const std::string&>());
  const auto b = parsePortal(asked.get_ref<const std::string&>());
  if (!a || !b) return equalFold(trimSpace(answered.get_ref<const std::string&>()), trimSpace(asked.get_ref<const std::string&>()));
  if (!equalFold(a->host, b->host)) return false;
  const std::optional<std::int64_t> answeredPort = a->port ? a->port : portOf(port);
  const std::optional<std::int64_t> wanted = b->port ? b->port : portOf(askedPort);
  return !wanted || !answeredPort || *answeredPort == *wanted;
}

bool sameValue(const json& v, const json& asked, Compare as, const json* port) {
  switch (as) {
    case Compare::Flag: {
      auto a = flag(asked, Spellings::Words), b = flag(v, Spellings::Words);
      if (a && b) return *a == *b;
      break;
    }
    case Compare::Number: {
      auto a = numberIn(asked), b = numberIn(v);
      if (a && b) return *a == *b;
      break;
    }
    case Compare::Fold:
      if (asked.is_string() && v.is_string())
        return equalFold(trimSpace(asked.get_ref<const std::string&>()), trimSpace(v.get_ref<const std::string&>()));
      break;
    case Compare::Portal:
      return samePortal(v, port, asked);
    case Compare::Exact:
      if (asked.is_string() && (v.is_number_integer() || v.is_number_unsigned()))
        return v.dump() == asked.get_ref<const std::string&>();
      break;
  }
  return v == asked;
}

std::optional<bool> switchIn(const json& obj, std::string_view key, std::optional<bool> unsaid) {
  const json& v = memberOf(obj, key);
  if (v.is_null() || v == json("")) return unsaid;
  return flag(v, Spellings::Words);
}

std::optional<bool> reclaimEnabled(const json& reply) { return switchIn(reply, "enabled", true); }

std::optional<bool> chapRequired(const json& reply) { return switchIn(reply, "chap", true); }

}  // namespace vorn::text
