// The caller's API tokens: GET /v1/auth/tokens lists the tenant's, POST makes
// one (label, expires_in_days; answers the secret once), DELETE
// /v1/auth/tokens/{token_id} revokes one, DELETE .../{token_id}/record removes
// a revoked one's row (refused while active) and POST /v1/auth/tokens/prune
// removes every revoked row. Part of the built-in routes.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addTokenRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
