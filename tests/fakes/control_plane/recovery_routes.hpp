// Recovery volumes: POST /v1/volumes/{volume_id}/restore starts one at the
// body's timestamp ("hydrating", named by recovery_name), GET /v1/recoveries
// and GET /v1/volumes/{volume_id}/recoveries list the caller's, POST
// /v1/recoveries/{recovery_id}/promote makes it a volume under a free new_name
// and DELETE /v1/recoveries/{recovery_id} drops it. Part of the built-in routes.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addRecoveryRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
