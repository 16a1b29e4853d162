// Which volume a local method acts on: every read it acts on must be the
// volume's by the one rule of text::ofAnotherVolume (its id; a name alone
// only as the volume list confirms it), and an appliance the service names
// for it must not be another volume's by the list. A read of another ends
// the method before anything here changes. Its folder on this computer is
// not found here but by what is mounted (mount.hpp's volumeFolder).
//
//   StatusRead s = readStatus(api, 7, "docs", ctx);     // s.name, or s.other: of another volume
//   auto found = listedFor(api, 7, ctx);                // {7, "docs", ...} and the list
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/internal/api/client.hpp"
#include "cli/internal/api/listed.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

// Volume `id` as the volume list gives it, and the list. Without the list,
// or without `id` in it, which volume that is cannot be known: a local
// error, nothing done.
sys::Result<std::pair<api::ListedVolume, nlohmann::json>> listedFor(const api::Client& api, std::int64_t id,
                                                                    const sys::Context& ctx);

// A read of volume `id` (its status): the reply, taken unless its `volume`
// is another's. One that names the volume by its id is its own, whatever
// name it gives (`name` holds it, "" when it gives none); one that names it by a name alone is its
// own when that name is `known` (a name this computer or the caller has for
// the volume), else only when the volume list gives the id that name now
// (a rename: the list is read only then). A read that names another volume
// is `other` (the method ends and nothing here changes; `whose` says whose
// it is, "volume 9 (vault)"); a failed read, or one whose name could not be
// confirmed, gives nothing (`why`, the request's error).
struct StatusRead {
  std::optional<nlohmann::json> reply;
  std::optional<sys::Error> why;
  bool other = false;
  std::string whose;
  std::string name;  // the volume's name as the read gives it ("" when it gives none)
  const nlohmann::json& volume() const;
};
StatusRead readStatus(const api::Client& api, std::int64_t id, const std::string& known, const sys::Context& ctx);

// The error of an appliance `container` the service names for volume `id`
// when the list says it is not that volume's (api::otherVolumesAppliance);
// nullopt when it may be.
std::optional<sys::Error> notItsAppliance(const nlohmann::json& list, std::int64_t id, std::string_view container);

}  // namespace vorn::agent
