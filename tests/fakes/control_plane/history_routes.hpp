// A volume's history as the service keeps it: its retention policy
// (GET/POST /v1/volumes/{volume_id}/history), named snapshots (POST
// .../snapshots) and the restore points of a span back from now (GET
// .../recovery-points?since=: "recovery_points", each with its "timestamp",
// "kind" and the snapshot's "label"). Each reply carries an "output" text for
// people, as the service's do. Part of the built-in routes.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

// The policy a volume has until one is set.
inline constexpr const char* kDefaultHistoryPolicy = "30,36,14,8,12,3";

void addHistoryRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
