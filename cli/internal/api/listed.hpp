// Which volume something is about, by the volume list: the one rule that
// `vorn volume delete` and the agent's composite methods (volumes.remove,
// volumes.resize, views.close) share before they act on this computer.
// Local work takes the volume's name and appliance from the list's entry
// of its id; a read that names another volume, by id or by name, or an
// appliance that is another volume's, ends the work with nothing changed.
//
//   auto v = api::listedVolume(list, 7);            // {7, "docs", "vorn-docs"}
//   std::string why = api::otherVolumesAppliance(list, 7, "vorn-vault");
//   std::string other = api::readOfAnother(status["volume"], *v);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::api {

// Volume `id` as the list (GET /v1/volumes) gives it.
struct ListedVolume {
  std::int64_t id = 0;
  std::string name;       // "" when the entry gives none
  std::string container;  // its appliance's container; "" when none is listed
};

// The entry of `id` in `list`, or nullopt.
std::optional<ListedVolume> listedVolume(const nlohmann::json& list, std::int64_t id);

// Why `container`, the appliance named for volume `id`, is not its own by
// the list: another volume's ("volume 8 (vault)'s": listed for it, or named
// for it, "vorn-<its name>"), or not the one listed for this volume ("not
// vorn-docs, the one listed for volume 7"). "" when nothing says so.
std::string otherVolumesAppliance(const nlohmann::json& list, std::int64_t id, std::string_view container);

// Why `volume`, the volume object of a read about `v` (its status), is of
// another volume: an id that is another (a whole number, or its decimal
// digits), or, where it gives no such id, another name ("volume 8 (vault)",
// "vault"). "" when it names `v`, or nothing at all.
std::string readOfAnother(const nlohmann::json& volume, const ListedVolume& v);

}  // namespace vorn::api
