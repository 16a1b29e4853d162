#include "cli/internal/api/listed.hpp"

#include <fmt/format.h>

#include "cli/internal/text/id.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::api {

namespace {

using nlohmann::json;

// The id a read gives its object: a whole number, or its decimal digits.
std::optional<std::int64_t> idIn(const json& v) {
  if (auto id = text::idOf(v)) return id;
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

std::string textOf(const json& obj, std::string_view key) {
  const json& v = text::memberOf(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

std::optional<ListedVolume> listedVolume(const json& list, std::int64_t id) {
  if (!list.is_array()) return std::nullopt;
  for (const json& v : list)
    if (idIn(text::memberOf(v, "id")) == id)
      return ListedVolume{id, textOf(v, "name"), textOf(text::memberOf(v, "appliance"), "container")};
  return std::nullopt;
}

std::string otherVolumesAppliance(const json& list, std::int64_t id, std::string_view container) {
  if (!list.is_array() || container.empty()) return {};
  for (const json& v : list) {
    const auto vid = idIn(text::memberOf(v, "id"));
    if (!vid) continue;
    const std::string listed = textOf(text::memberOf(v, "appliance"), "container");
    const std::string name = textOf(v, "name");
    if (*vid == id) {
      if (!listed.empty() && listed != container) return fmt::format("not {}, the one listed for volume {}", listed, id);
      continue;
    }
    if (listed == container || (!name.empty() && "vorn-" + name == container))
      return fmt::format("volume {}{}'s", *vid, name.empty() ? "" : " (" + name + ")");
  }
  return {};
}

std::string readOfAnother(const json& volume, const ListedVolume& v) {
  const std::string name = textOf(volume, "name");
  if (const auto id = idIn(text::memberOf(volume, "id"))) {
    if (*id == v.id) return {};
    return fmt::format("volume {}{}", *id, name.empty() ? "" : " (" + name + ")");
  }
  if (!name.empty() && !v.name.empty() && name != v.name) return name;
  return {};
}

}  // namespace vorn::api
