// The operator's users, tenants, tokens and export jobs under /v1/admin/:
// users by approval state (GET ?state=, all when none is given), one
// user, approve, reject and delete (the DELETE body's confirm_email must be
// the user's); tenants with capacity and use; every tenant's tokens with
// filters, revoke, row removal (refused while active) and prune; every
// tenant's export jobs listed, made for a tenant's volume (tenant named by its
// bucket "t-%06d"), removed, shipped with a tracking number, and a hub's
// download endpoint set up.
// Part of the built-in routes.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addAdminRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
