// Appliance replies for the agent's tests: GET /v1/volumes/{volume_id}/appliance,
// POST /v1/volumes/{volume_id}/appliance/token and GET /v1/volumes/{volume_id}/mount
// answer what the test set for that volume (404 for a volume that is not the
// caller's or has none).
//
//   FakeControlPlane fake;
//   ApplianceReplies appliances(fake);
//   appliances.set(7, {{"identity", {{"container", "vorn-7"}}}});
//   appliances.setToken(7, {{"run_command", "limactl shell ..."}});
//
// The object must outlive the fake's serving (the routes share its state).
#pragma once

#include <cstdint>
#include <memory>

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

class ApplianceReplies {
 public:
  explicit ApplianceReplies(FakeControlPlane& fake);

  // The appliance record of a volume (null: none).
  void set(std::int64_t volumeId, json appliance);
  // The token reply of a volume (null: none).
  void setToken(std::int64_t volumeId, json reply);
  // The mount reply (SMB user name and password) of a volume (null: none).
  void setMount(std::int64_t volumeId, json reply);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn::fakes
