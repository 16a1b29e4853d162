// Which volume a local method acts on: the volume list's entry of the id
// names it (its folder, its share, its wanted entry, its appliance), and
// every read it acts on must be that volume's by the one rule of
// text::ofAnotherVolume. A read of another ends the method before anything
// here changes.
//
//   auto found = listedFor(api, 7, ctx);               // {7, "docs", ...} and the list
//   StatusRead s = readStatus(api, found->first, ctx);  // s.other: of another volume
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

// The error of a status `reply` read for volume `v` that is of another
// volume (text::ofAnotherVolume); nullopt when it is `v`'s.
std::optional<sys::Error> ofAnother(const nlohmann::json& reply, const api::ListedVolume& v);

// A read of volume `v` (its status): the reply, taken unless its `volume`
// is another's. One that names the volume by another name alone is judged
// once more with the name the list gives the id now (a rename during the
// call: `renamed` holds that name; api::volumeNameForRead). A read that
// names another volume is `other` (the method ends and nothing here
// changes; `whose` says whose it is, "volume 9 (vault)"); a failed read
// gives nothing (`why`, the request's error).
struct StatusRead {
  std::optional<nlohmann::json> reply;
  std::optional<sys::Error> why;
  bool other = false;
  std::string whose;
  std::string renamed;
  const nlohmann::json& volume() const;
};
StatusRead readStatus(const api::Client& api, const api::ListedVolume& v, const sys::Context& ctx);

// The error of an appliance `container` the service names for volume `id`
// when the list says it is not that volume's (api::otherVolumesAppliance);
// nullopt when it may be.
std::optional<sys::Error> notItsAppliance(const nlohmann::json& list, std::int64_t id, std::string_view container);

}  // namespace vorn::agent
