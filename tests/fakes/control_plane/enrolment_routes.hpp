// Enrolment as the sign-in commands expect it of the service: codes of the
// form "vorn-XXXX-XXXX-XXXX" and links "vornvale://enroll?code=...&api=<base>".
//
//   FakeControlPlane fake;
//   fake.start();
//   addEnrolmentRoutes(fake);   // after start(): the links carry fake.url()
//
// Replaces the built-in POST /v1/auth/enroll-codes (newest route wins); the
// built-in POST /v1/auth/enroll redeems the codes it mints.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addEnrolmentRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
