/*
 * Keeps each volume's views as a list in c.state.views under the volume's id, and finds a view in
 * it by name. A view is opened, then released, and only then forgotten; a released one stays
 * listed until it is forgotten, pruned or opened again. Handlers check for a live volume before
 * they index the map, because indexing creates an empty list for an id that has none.
 */
#include "tests/fakes/control_plane/view_routes.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tests/fakes/control_plane/route_helpers.hpp"

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

}  // namespace

void addViewRoutes(FakeControlPlane& fake) {
  fake.route("GET", "/v1/volumes/{volume_id}/views", [](Call& c) {
    auto id = c.idParam("volume_id");
    if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
    json out = json::array();
    for (const auto& v : c.state.views[id]) out.push_back(v);
    return Reply::ok({{"views", out}});
  });
  fake.route("POST", "/v1/volumes/{volume_id}/views", [](Call& c) {
    auto id = c.idParam("volume_id");
    if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
    auto b = c.body();
    auto name = b.value("name", "");
    if (name.empty()) return Reply::with(422, {{"detail", {{{"loc", {"body", "name"}}, {"msg", "field required"}}}}});
    auto& list = c.state.views[id];
    auto it = std::find_if(list.begin(), list.end(), [&](const json& v) { return v.value("name", "") == name; });
    // Only an open view blocks its name. A closed one falls through and is replaced below.
    if (it != list.end() && it->value("open", false)) return Reply::error(409, "view " + name + " is already open");
    json view = {{"name", name}, {"point_in_time", b.value("timestamp", "")}, {"open", true},
                 {"share", name}, {"nfs_pseudo", "/views/" + name}, {"iscsi_target", ""}};
    // Reusing the closed view's place keeps names unique within the volume, which the searches by
    // name rely on, and keeps the list's order.
    if (it != list.end())
      *it = view;
    else
      list.push_back(view);
    return Reply::ok({{"output", "view " + name + " is open at " + view["point_in_time"].get<std::string>()}, {"view", view}});
  });
  fake.route("POST", "/v1/volumes/{volume_id}/views/prune", [](Call& c) {
    auto id = c.idParam("volume_id");
    if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
    auto& list = c.state.views[id];
    auto before = list.size();
    // A record without an "open" field counts as closed. With three views of which one is open,
    // two go and the output says "forgot 2 closed view(s)".
    std::erase_if(list, [](const json& v) { return !v.value("open", false); });
    return Reply::ok({{"output", fmt::format("forgot {} closed view(s)", before - list.size())}});
  });
  // Both actions share the lookup and differ only in what follows it. The flag is captured by
  // value because the handler runs long after the loop variable is gone, and the doubled braces
  // leave {volume_id} and {name} in the path for the router.
  for (const char* action : {"release", "forget"}) {
    bool release = std::string_view(action) == "release";
    fake.route("POST", fmt::format("/v1/volumes/{{volume_id}}/views/{{name}}/{}", action), [release](Call& c) {
      auto id = c.idParam("volume_id");
      if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
      auto& list = c.state.views[id];
      auto name = c.param("name");
      auto it = std::find_if(list.begin(), list.end(), [&](const json& v) { return v.value("name", "") == name; });
      if (it == list.end()) return Reply::error(404, "no view named " + name);
      // Releasing only clears the flag, so releasing a closed view again also succeeds.
      if (release) {
        (*it)["open"] = false;
        return Reply::ok({{"output", "view " + name + " released"}});
      }
      if (it->value("open", false)) return Reply::error(409, "view " + name + " is open: release it first");
      list.erase(it);
      return Reply::ok({{"output", "view " + name + " forgotten"}});
    });
  }
}

}  // namespace vorn::fakes
