// Enrolment as the sign-in commands expect it of the service: codes of the
// form "vorn-XXXX-XXXX-XXXX" and links "vornvale://enroll?code=...&api=<base>"
// (the fake's own URL, read when the code is minted). The fake adds these
// routes itself, for the library and the fake-control-plane program alike;
// the built-in POST /v1/auth/enroll redeems the codes they mint.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addEnrolmentRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
