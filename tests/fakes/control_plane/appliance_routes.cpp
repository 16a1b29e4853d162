#include "tests/fakes/control_plane/appliance_routes.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace vorn::fakes {

struct ApplianceReplies::Shared {
  std::mutex mu;
  std::map<std::int64_t, json> appliances, tokens, mounts;  // by volume id
};

ApplianceReplies::ApplianceReplies(FakeControlPlane& fake) : shared_(std::make_shared<Shared>()) {
  auto answer = [shared = shared_](std::map<std::int64_t, json> Shared::*which) {
    return [shared, which](FakeControlPlane::Call& c) {
      auto id = c.idParam("volume_id");
      auto v = c.state.volumes.find(id);
      if (v == c.state.volumes.end() || !c.owns(v->second)) return FakeControlPlane::Reply::error(404, "volume not found");
      std::lock_guard lock(shared->mu);
      auto& m = (*shared).*which;
      auto it = m.find(id);
      if (it == m.end() || it->second.is_null()) return FakeControlPlane::Reply::error(404, "no appliance for this volume");
      return FakeControlPlane::Reply::ok(it->second);
    };
  };
  fake.route("GET", "/v1/volumes/{volume_id}/appliance", answer(&Shared::appliances));
  fake.route("POST", "/v1/volumes/{volume_id}/appliance/token", answer(&Shared::tokens));
  fake.route("GET", "/v1/volumes/{volume_id}/mount", answer(&Shared::mounts));
}

void ApplianceReplies::set(std::int64_t volumeId, json appliance) {
  std::lock_guard lock(shared_->mu);
  shared_->appliances[volumeId] = std::move(appliance);
}

void ApplianceReplies::setToken(std::int64_t volumeId, json reply) {
  std::lock_guard lock(shared_->mu);
  shared_->tokens[volumeId] = std::move(reply);
}

void ApplianceReplies::setMount(std::int64_t volumeId, json reply) {
  std::lock_guard lock(shared_->mu);
  shared_->mounts[volumeId] = std::move(reply);
}

}  // namespace vorn::fakes
