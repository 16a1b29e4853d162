// Enrolment as the sign-in commands expect it of the service: codes of the
// form "vorn-XXXX-XXXX-XXXX" and links "vornvale://enroll?code=...&api=<base>"
// (the fake's own URL, read when the code is minted). The fake adds these
// routes itself, for the library and the fake-control-plane program alike;
// POST /v1/auth/enroll (no token needed) redeems a code once, with a token of
// 90 days for each of the "kinds" asked for, labelled "<kind>:<hostname>".
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addEnrolmentRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
