/*
 * Reads a volume's id from loosely typed JSON and judges by it whether an object describes another
 * volume. ofAnotherVolume takes the id from idOfVolumeObject, which reads each candidate member
 * through volumeIdOf; names are compared only when no id came out.
 */
#include "cli/internal/text/whose.hpp"

#include <charconv>

#include <fmt/format.h>

#include "cli/internal/text/id.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::text {

using nlohmann::json;

std::optional<std::int64_t> volumeIdOf(const json& v) {
  if (auto id = idOf(v)) return id;
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars reports overflow through ec, so "9223372036854775808" is refused here; "0" and "00"
  // parse cleanly but fail n < 1.
  if (ec != std::errc{} || end != s.data() + s.size() || n < 1) return std::nullopt;
  return n;
}

std::optional<std::int64_t> idOfVolumeObject(const json& object) {
  if (auto id = volumeIdOf(memberOf(object, "id"))) return id;
  return volumeIdOf(memberOf(object, "volume_id"));
}

std::string ofAnotherVolume(const json& object, std::int64_t id, std::string_view name) {
  const json& n = memberOf(object, "name");
  const std::string given = n.is_string() ? n.get<std::string>() : std::string();
  if (const auto other = idOfVolumeObject(object)) {
    if (*other == id) return {};
    return given.empty() ? fmt::format("volume {}", *other) : fmt::format("volume {} ({})", *other, given);
  }
  if (!given.empty() && !name.empty() && given != name) return given;
  return {};
}

}  // namespace vorn::text
