// The customer's own S3 stores: GET/POST /v1/stores, POST /v1/stores/probe,
// GET/DELETE /v1/stores/{store_id}. A probe passes when the bucket is not
// kUnreachableBucket and both keys are given; a store record carries the
// credentials it was added with, its IAM policy, a setup script and an
// environment file, as the service keeps them. Part of the built-in routes.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

// The bucket name that no endpoint knows.
inline constexpr const char* kUnreachableBucket = "no-such-bucket";

void addStoreRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
