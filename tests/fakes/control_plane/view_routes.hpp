// Views of a volume at a point in time: GET /v1/volumes/{volume_id}/views
// lists them, POST opens one (by name, at the body's timestamp; an open view
// of that name is refused), POST .../views/prune forgets the closed ones,
// POST .../views/{name}/release closes one and .../views/{name}/forget drops a
// closed one. Part of the built-in routes.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addViewRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
