/*
 * Serves a volume's policy, snapshots and recovery points from that volume's JSON entry in the
 * fake's state. Each handler first resolves the id through liveVolume and stops with a 404 on
 * null. The POST handlers write "history_policy" and "snapshots" into the entry and the GET
 * handlers read the same keys, so a later read reflects an earlier write.
 */
#include "tests/fakes/control_plane/history_routes.hpp"

#include <string>

#include <fmt/format.h>

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

// An entry that fails c.owns gives nullptr just like an unknown id, so both end in the same 404.
// The pointer refers to the stored entry, so writes through it change the fake's state.
json* liveVolume(Call& c) {
  auto it = c.state.volumes.find(c.idParam("volume_id"));
  return it != c.state.volumes.end() && c.owns(it->second) ? &it->second : nullptr;
}

}  // namespace

void addHistoryRoutes(FakeControlPlane& fake) {
  fake.route("GET", "/v1/volumes/{volume_id}/history", [](Call& c) {
    json* v = liveVolume(c);
    if (!v) return Reply::error(404, "volume not found");
    // "output" is the policy text itself, as the desktop's editor reads it
    // back (and `vorn history show` prints it).
    auto policy = v->value("history_policy", std::string(kDefaultHistoryPolicy));
    return Reply::ok({{"output", policy}, {"policy", policy}});
  });
  fake.route("POST", "/v1/volumes/{volume_id}/history", [](Call& c) {
    json* v = liveVolume(c);
    if (!v) return Reply::error(404, "volume not found");
    // A missing policy and an empty one both get the 422; other text is stored unparsed.
    auto policy = c.body().value("policy", "");
    if (policy.empty())
      return Reply::with(422, {{"detail", {{{"loc", {"body", "policy"}}, {"msg", "field required"}}}}});
    (*v)["history_policy"] = policy;
    return Reply::ok({{"output", fmt::format("{}: history policy set to {}", v->value("name", ""), policy)},
                      {"policy", policy}});
  });
  fake.route("POST", "/v1/volumes/{volume_id}/snapshots", [](Call& c) {
    json* v = liveVolume(c);
    if (!v) return Reply::error(404, "volume not found");
    json snap = {{"label", c.body().value("label", "")}, {"timestamp", utcNow()}};
    if (!v->contains("snapshots")) (*v)["snapshots"] = json::array();
    (*v)["snapshots"].push_back(snap);
    return Reply::ok({{"output", fmt::format("snapshot \"{}\" of {} at {}", snap["label"].get<std::string>(),
                                             v->value("name", ""), snap["timestamp"].get<std::string>())},
                      {"snapshot", snap}});
  });
  fake.route("GET", "/v1/volumes/{volume_id}/recovery-points", [](Call& c) {
    json* v = liveVolume(c);
    if (!v) return Reply::error(404, "volume not found");
    auto since = c.query("since");
    // The list starts with a "latest" point, so it is never empty: two snapshots give a count of
    // 3.
    json points = json::array({{{"timestamp", utcNow()}, {"kind", "latest"}}});
    if (v->contains("snapshots"))
      for (const auto& s : (*v)["snapshots"])
        points.push_back({{"timestamp", s["timestamp"]}, {"kind", "snapshot"}, {"label", s["label"]}});
    return Reply::ok({{"output", fmt::format("{}: {} restore point(s) since {}", v->value("name", ""), points.size(),
                                             since.empty() ? "the start" : since)},
                      {"since", since},
                      {"recovery_points", points}});
  });
}

}  // namespace vorn::fakes
