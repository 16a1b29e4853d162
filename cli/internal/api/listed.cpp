/*
 * Settles which volume an id, a container or a read's object belongs to by searching the service's
 * volume list. listedVolume finds the entry of one id, and the container check and the name lookup
 * build on it. volumeNameNow makes the requests, and the functions after it wrap it for reads and
 * for changes. A name or container that isn't a string counts as empty, the same as one not given.
 */
#include "cli/internal/api/listed.hpp"

#include <fmt/format.h>

#include "cli/internal/api/client.hpp"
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
  // With duplicate ids the first entry wins.
  for (const json& v : list)
    if (text::volumeIdOf(text::memberOf(v, "id")) == id)
      return ListedVolume{id, textOf(v, "name"), textOf(text::memberOf(v, "appliance"), "container")};
  return std::nullopt;
}

std::string otherVolumesAppliance(const json& list, std::int64_t id, std::string_view container) {
  if (!list.is_array() || container.empty()) return {};
  // The volume's own entry decides first: if it lists vorn-docs, asking about vorn-vault ends
  // here, whoever else lists that one.
  if (const auto own = listedVolume(list, id); own && !own->container.empty() && own->container != container)
    return fmt::format("not {}, the one listed for volume {}", own->container, id);
  for (const json& v : list) {
    const auto vid = text::volumeIdOf(text::memberOf(v, "id"));
    if (!vid || *vid == id || textOf(text::memberOf(v, "appliance"), "container") != container) continue;
    const std::string name = textOf(v, "name");
    return fmt::format("volume {}{}'s", *vid, name.empty() ? "" : " (" + name + ")");
  }
  return {};
}

std::string volumeNameNow(const Client& client, std::int64_t id, const sys::Context& ctx, json* list) {
  auto live = client.Get("/v1/volumes", {}, Shape::list(), ctx);
  if (!live) {
    // Without the list, the volume's own status names it, when it gives its id.
    auto status = client.Get(fmt::format("/v1/volumes/{}/status", id), {}, ctx);
    if (!status || !*status) return {};
    const json& volume = text::memberOf(**status, "volume");
    if (text::volumeIdOf(text::memberOf(volume, "id")) != id) return {};
    return textOf(volume, "name");
  }
  if (!*live) return {};
  if (auto v = listedVolume(**live, id); v && !v->name.empty()) {
    // `v` holds copies of the texts, so its name outlives this move.
    if (list) *list = std::move(**live);
    return v->name;
  }
  // The caller gets the list even when it lacks the volume or its name; on the earlier returns
  // `*list` stays untouched.
  if (list) *list = std::move(**live);
  auto deleted = client.Get("/v1/volumes/deleted/list", {}, ctx);
  if (!deleted || !*deleted) return {};
  const auto gone = listedVolume(text::memberOf(**deleted, "deleted_volumes"), id);
  return gone ? gone->name : std::string();
}

std::string volumeNameForRead(const Client& client, const json& object, std::int64_t id, std::string name,
                              const sys::Context& ctx) {
  if (text::ofAnotherVolume(object, id, name).empty() || text::idOfVolumeObject(object)) return name;
  std::string now = volumeNameNow(client, id, ctx);
  // The new name counts only if it settles the mismatch: read as "papers", listed before as
  // "docs", it must now be listed so that the read fits.
  if (now.empty() || now == name || !text::ofAnotherVolume(object, id, now).empty()) return name;
  return now;
}

std::function<std::string()> volumeNameAnew(const Client& client, std::int64_t id, const sys::Context& ctx) {
  // `ctx` is copied into the closure, while `client` is held by reference.
  return [&client, id, ctx] { return volumeNameNow(client, id, ctx); };
}

Shape volumeChange(const Client& client, std::int64_t id, std::string name, const sys::Context& ctx) {
  return Shape::change().on(std::move(name), volumeNameAnew(client, id, ctx));
}

}  // namespace vorn::api
