// Which volume something is about, by the volume list: the rule that
// `vorn` and the agent's methods that act on this computer (mounts, views,
// appliances, removal and resize) share. Local work takes the volume's name
// and appliance from the list's entry of its id; a read that names another
// volume (text::ofAnotherVolume), or an appliance that is another volume's,
// ends the work with nothing changed.
//
//   auto v = api::listedVolume(list, 7);            // {7, "docs", "vorn-docs"}
//   std::string why = api::otherVolumesAppliance(list, 7, "vorn-vault");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/internal/api/shape.hpp"
#include "cli/internal/sys/context.hpp"

namespace vorn::api {

class Client;

// Volume `id` as the list (GET /v1/volumes) gives it.
struct ListedVolume {
  std::int64_t id = 0;
  std::string name;       // "" when the entry gives none
  std::string container;  // its appliance's container; "" when none is listed
};

// The entry of `id` in `list`, or nullopt.
std::optional<ListedVolume> listedVolume(const nlohmann::json& list, std::int64_t id);

// Why `container`, the appliance named for volume `id`, is not its own by
// the list: the entry of `id` names another ("not vorn-docs, the one listed
// for volume 7"), or another id's entry names this one ("volume 8
// (vault)'s"; when both entries name it, whose it is cannot be told, and it
// is not taken as this volume's). A container's name proves nothing:
// "vorn-vault" may be the appliance of a volume made as vault and renamed
// since. "" when nothing says so: the entry of `id` names it, or no entry
// does.
std::string otherVolumesAppliance(const nlohmann::json& list, std::int64_t id, std::string_view container);

// The name the service gives volume `id` now: its entry in the volume list
// (GET /v1/volumes), else, for a volume just deleted, in the list of
// deleted volumes; when the volume list cannot be read, the volume's own
// status, when it names the volume by its id; "" when none can be read or
// names it. `list`, when
// given, receives the volume list read. What a change's answer is judged
// with once more when it names the volume otherwise (a rename meanwhile).
std::string volumeNameNow(const Client& client, std::int64_t id, const sys::Context& ctx = {},
                          nlohmann::json* list = nullptr);

// The name a read of volume `id` (`object`: the volume it gives, a status's
// "volume") is judged with, by text::ofAnotherVolume: `name`, the name the
// list gave before the read; or, when the read names the volume by another
// name alone (no id) and the list gives the id that name now (renamed
// during the read), the new one. The list is read only then. The one rule
// of `vorn` and the agent's methods.
std::string volumeNameForRead(const Client& client, const nlohmann::json& object, std::int64_t id, std::string name,
                              const sys::Context& ctx = {});

// What tells the change rule the name of volume `id` anew (Shape::on,
// Client::Do): volumeNameNow with `client`, read each time it is asked.
// The one way `vorn` and every agent method learn it; `client` must
// outlive the request.
std::function<std::string()> volumeNameAnew(const Client& client, std::int64_t id, const sys::Context& ctx = {});

// The shape of a change of volume `id`, named `name` by the list read
// before it ("" when none was read): its answer is judged with that name
// and, before it is refused for naming the volume otherwise (or, with no
// name, when it names the volume by a text), with the name the list gives
// now; the same id under a new name confirms it.
Shape volumeChange(const Client& client, std::int64_t id, std::string name, const sys::Context& ctx = {});

}  // namespace vorn::api
