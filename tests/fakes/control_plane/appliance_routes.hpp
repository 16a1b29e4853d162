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
//
// addApplianceRoutes: the same three routes as a sandbox's service answers
// them, for every volume of the caller's, from the volume itself. A token
// request records an appliance for the volume (container vorn-<id>, its state
// volume, the ports it publishes on the engine's loopback, the OS asked for)
// and answers a run block that starts it in the engine with limactl and
// docker, a once-per-computer install step, and for SMB a password; the
// appliance record answers 404 until then, and the mount reply gives the
// commands for the OS asked for, with the SMB user and password.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addApplianceRoutes(FakeControlPlane& fake);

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
