/*
 * Turns a fake into the sandbox's service by passing it to three registration functions in turn,
 * keeping no state itself.
 */
#include "tests/fakes/control_plane/sandbox.hpp"

#include "tests/fakes/control_plane/appliance_routes.hpp"
#include "tests/fakes/control_plane/volume_routes.hpp"
#include "tests/fakes/control_plane/volume_setting_routes.hpp"

namespace vorn::fakes {

void addSandboxRoutes(FakeControlPlane& fake) {
  addVolumeSettingRoutes(fake);
  addApplianceRoutes(fake);
  addSandboxStatusRoute(fake);
}

}  // namespace vorn::fakes
