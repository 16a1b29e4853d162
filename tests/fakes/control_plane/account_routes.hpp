// Who the caller is and its account: GET /v1/version (no token needed), POST
// /v1/auth/whoami and GET /v1/account (its volumes, their bytes, its bucket).
// Closing an account and reclaiming its storage: POST /v1/account/close
// (the typed e-mail must be the account's; mode preserve answers with a
// recovery key and the names of the kept volumes, which become deleted
// volumes) and POST /v1/account/reclaim (a key not yet spent answers with
// the storage, the e-mail and the volume names). Part of the built-in routes.
// Every account has the same plan: GET /v1/account and whoami carry it.
#pragma once

#include <cstdint>

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

inline constexpr const char* kPlan = "team";
inline constexpr std::int64_t kPlanCapacityBytes = std::int64_t{1} << 40;  // 1 TiB

void addAccountRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
