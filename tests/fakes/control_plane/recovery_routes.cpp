/*
 * Keeps recovery volumes as JSON records in c.state.recoveries, keyed by id. A restore adds a
 * record for a live volume, the listings read the records, and a promotion or a delete takes one
 * out. Each record holds its source in recovery_of_volume_id, and promotion follows that link to
 * copy the source's settings into a new volume. The handlers hold no data of their own: all they
 * share is the state that comes with each call.
 */
#include "tests/fakes/control_plane/recovery_routes.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "tests/fakes/control_plane/route_helpers.hpp"

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

}  // namespace

void addRecoveryRoutes(FakeControlPlane& fake) {
  fake.route("POST", "/v1/volumes/{volume_id}/restore", [](Call& c) {
    auto* v = liveVolume(c, c.idParam("volume_id"));
    if (!v) return Reply::error(404, "volume not found");
    auto b = c.body();
    auto id = c.state.newId();
    // No handler here moves the record on, so it stays "hydrating" at 0 percent until it is
    // promoted or deleted. The recovery_name serves as both its name and its share.
    json rec = {{"id", id},
                {"name", b.value("recovery_name", "")},
                {"recovery_of_volume_id", (*v)["id"]},
                {"rewind_to", b.value("timestamp", "")},
                {"state", "hydrating"},
                {"hydration_pct", 0},
                {"stored_bytes", 0},
                {"share", b.value("recovery_name", "")},
                {"tenant_id", c.user->tenantId}};
    c.state.recoveries[id] = rec;
    return Reply::ok({{"output", fmt::format("restore of {} to {} started as recovery volume {} (id {})",
                                             (*v)["name"].get<std::string>(), rec["rewind_to"].get<std::string>(),
                                             rec["name"].get<std::string>(), id)},
                      {"recovery", rec}});
  });
  fake.route("GET", "/v1/recoveries", [](Call& c) { return Reply::ok({{"recoveries", recordsOf(c.state.recoveries, c)}}); });
  fake.route("GET", "/v1/volumes/{volume_id}/recoveries", [](Call& c) {
    auto id = c.idParam("volume_id");
    if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
    json out = json::array();
    // A record without a source reads as -1, so it is left out instead of making value() fail.
    for (const auto& [rid, r] : c.state.recoveries)
      if (c.owns(r) && r.value("recovery_of_volume_id", std::int64_t{-1}) == id) out.push_back(r);
    return Reply::ok({{"recoveries", out}});
  });
  fake.route("POST", "/v1/recoveries/{recovery_id}/promote", [](Call& c) {
    auto it = c.state.recoveries.find(c.idParam("recovery_id"));
    // A recovery the caller does not own gets the same 404 as a missing one.
    if (it == c.state.recoveries.end() || !c.owns(it->second)) return Reply::error(404, "no recovery " + c.param("recovery_id"));
    auto name = c.body().value("new_name", "");
    if (name.empty()) return Reply::with(422, {{"detail", {{{"loc", {"body", "new_name"}}, {"msg", "field required"}}}}});
    if (nameTaken(c, name)) return Reply::error(409, "a volume named " + name + " already exists");
    // The source may have been deleted since the restore; src is then an empty object, and the
    // defaults below apply (size 0, "nfs", null encryption). Since one branch is a temporary, src
    // is bound to a copy and not to the record in the map.
    const json& src = c.state.volumes.count(it->second.value("recovery_of_volume_id", std::int64_t{-1}))
                          ? c.state.volumes[it->second["recovery_of_volume_id"].get<std::int64_t>()]
                          : json::object();
    auto id = c.state.newId();
    json v = {{"id", id},
              {"name", name},
              {"size_bytes", src.value("size_bytes", std::int64_t{0})},
              {"presentation_type", src.value("presentation_type", "nfs")},
              {"encryption", src.contains("encryption") ? src["encryption"] : json(nullptr)},
              {"nbd_device", fmt::format("nbd{}", id)},
              {"created_at", utcNow()},
              {"storage_target_id", nullptr},
              {"tenant_id", c.user->tenantId}};
    c.state.volumes[id] = v;
    // The recovery goes only once its volume is stored, so a refused name (422 or 409) leaves it
    // ready for another try.
    c.state.recoveries.erase(it);
    return Reply::ok({{"name", name}, {"id", id}});
  });
  fake.route("DELETE", "/v1/recoveries/{recovery_id}", [](Call& c) {
    auto it = c.state.recoveries.find(c.idParam("recovery_id"));
    if (it == c.state.recoveries.end() || !c.owns(it->second)) return Reply::error(404, "no recovery " + c.param("recovery_id"));
    c.state.recoveries.erase(it);
    // The id is read from the path again because the erase has made the iterator invalid.
    return Reply::ok({{"deleted", c.idParam("recovery_id")}});
  });
}

}  // namespace vorn::fakes
