#include "cli/internal/text/id.hpp"

#include <cmath>
#include <limits>

#include "cli/internal/text/json.hpp"

namespace vorn::text {

std::optional<std::int64_t> idOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      return i >= 1 ? std::optional(i) : std::nullopt;
    }
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u < 1 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!(d >= 1 && d <= 9007199254740992.0) || d != std::trunc(d)) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> jid(const nlohmann::json& obj, std::string_view key) { return idOf(memberOf(obj, key)); }

}  // namespace vorn::text
