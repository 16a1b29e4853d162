/*
 * Checks that what the service answers about a volume concerns the volume asked for, so a caller
 * can stop before acting on another's. A status is matched by id first; a name the caller does not
 * know is settled by the volume list. The list lookup returns the whole list beside the entry, so
 * the appliance check can search it without a second request.
 */
#include "cli/internal/agent/whose.hpp"

#include <fmt/format.h>

#include "cli/internal/agent/rpc.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/whose.hpp"

namespace vorn::agent {

using nlohmann::json;

sys::Result<std::pair<api::ListedVolume, json>> listedFor(const api::Client& api, std::int64_t id,
                                                          const sys::Context& ctx) {
  auto list = api.Get("/v1/volumes", {}, api::Shape::list(), ctx);
  if (!list)
    return sys::fail(localError(fmt::format("the volume list could not be read to learn which volume {} is: {}; "
                                            "nothing was changed",
                                            id, toRPCError(list.error()).Message)));
  // An answer without a body becomes an empty list, so it ends in the "not in the volume list"
  // error below.
  json all = list->value_or(json::array());
  auto v = api::listedVolume(all, id);
  if (!v) return sys::fail(localError(fmt::format("volume {} is not in the volume list; nothing was changed", id)));
  return std::pair{std::move(*v), std::move(all)};
}

// Dereferences `reply`, so call it only when `why` is empty: readStatus sets one or the other.
const json& StatusRead::volume() const { return text::objectOf(*reply, "volume"); }

namespace {
sys::Error anotherStatus(std::int64_t id, std::string_view other) {
  return localError(fmt::format("the service's status of volume {} is of {}; nothing was changed here", id, other));
}
}  // namespace

StatusRead readStatus(const api::Client& api, std::int64_t id, const std::string& known, const sys::Context& ctx) {
  StatusRead r;
  auto s = api.Get(fmt::format("/v1/volumes/{}/status", id), {}, ctx);
  if (!s) {
    r.why = s.error();
    return r;
  }
  json reply = s->value_or(json());
  const json& volume = text::objectOf(reply, "volume");
  const json& n = text::memberOf(volume, "name");
  const std::string given = n.is_string() ? n.get<std::string>() : std::string();
  auto other = [&](std::string whose) {
    r.other = true;
    r.why = anotherStatus(id, whose);
    r.whose = std::move(whose);
    return r;
  };
  // Asked for 7 as "docs", a volume giving id 7 and name "files" passes without reading the list.
  // One giving neither id nor name also passes, with `name` left empty.
  if (const auto said = text::idOfVolumeObject(volume)) {
    if (*said != id) return other(text::ofAnotherVolume(volume, id, known));
  } else if (!given.empty() && given != known) {
    // Named by a name alone, and not one known here: the list confirms a
    // rename, or says it is another volume.
    auto list = api.Get("/v1/volumes", {}, api::Shape::list(), ctx);
    // `other` stays false here: the name is unconfirmed, not known to be another volume's.
    if (!list) {
      r.why = localError(fmt::format("the service's status of volume {} names it {} alone, and the volume list could "
                                     "not be read to confirm that is its name now: {}; nothing was changed here",
                                     id, given, toRPCError(list.error()).Message));
      return r;
    }
    const auto listed = api::listedVolume(list->value_or(json::array()), id);
    // An id absent from the list counts as a mismatch too.
    if (!listed || listed->name != given) return other(given);
  }
  r.name = given;
  // Moved last, because `volume` and `n` may refer into the local reply.
  r.reply = std::move(reply);
  return r;
}

std::optional<sys::Error> notItsAppliance(const json& list, std::int64_t id, std::string_view container) {
  const std::string other = api::otherVolumesAppliance(list, id, container);
  if (other.empty()) return std::nullopt;
  return localError(fmt::format(
      "the service names the appliance {} for volume {}, but it is {}; nothing was changed here", container, id, other));
}

}  // namespace vorn::agent
