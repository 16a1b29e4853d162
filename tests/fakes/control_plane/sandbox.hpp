// The service a sandbox runs (fake-control-plane --sandbox, which
// scripts/demo starts): the built-in routes, the per-volume settings,
// appliances that the stand-in engine runs (addApplianceRoutes) and each
// volume's status following its own state (addSandboxStatusRoute). Ready
// copies (ExportDownloads) are served beside it.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addSandboxRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
