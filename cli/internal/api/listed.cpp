#include "cli/internal/api/listed.hpp"

#include <fmt/format.h>

#include "cli/internal/text/id.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/whose.hpp"

namespace vorn::api {

namespace {

using nlohmann::json;

std::string textOf(const json& obj, std::string_view key) {
  const json& v = text::memberOf(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

std::optional<ListedVolume> listedVolume(const json& list, std::int64_t id) {
  if (!list.is_array()) return std::nullopt;
  for (const json& v : list)
    if (text::volumeIdOf(text::memberOf(v, "id")) == id)
      return ListedVolume{id, textOf(v, "name"), textOf(text::memberOf(v, "appliance"), "container")};
  return std::nullopt;
}

std::string otherVolumesAppliance(const json& list, std::int64_t id, std::string_view container) {
  if (!list.is_array() || container.empty()) return {};
  for (const json& v : list) {
    const auto vid = text::volumeIdOf(text::memberOf(v, "id"));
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
  return text::ofAnotherVolume(volume, v.id, v.name);
}

}  // namespace vorn::api
