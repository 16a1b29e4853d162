/*
 * Registers handlers that answer from the fake's state for the calling user. Closing an account
 * takes the caller's volumes out of the state and, in preserve mode, files a record of them under
 * a new recovery key; reclaiming finds that record by key, answers with it and removes it.
 * Reclaiming does not put the volumes back into the state: the caller gets only the bucket, e-mail
 * and names.
 */
#include "tests/fakes/control_plane/account_routes.hpp"

#include <string>

#include <fmt/format.h>

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

// A key in the service's alphabet (no I, L, O, U, 0 or 1), in five groups.
std::string recoveryKey(std::int64_t n) {
  static constexpr char alphabet[] = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
  std::string key;
  for (int i = 0; i < 25; ++i) {
    if (i > 0 && i % 5 == 0) key += '-';
    // The same n gives the same key, so tests can repeat. For n = 1 the indexes are 7, 20, 3, 16
    // and 29, so the first group is HYDT9. The modulus must equal the alphabet's length, and n
    // must not be negative.
    key += alphabet[(n * 7 + i * 13) % 30];
  }
  return key;
}

}  // namespace

void addAccountRoutes(FakeControlPlane& fake) {
  // --- identity and account
  auto identity = [](const Call& c) {
    return json{{"email", c.user->email},
                {"is_admin", c.user->isOperator},
                {"tenant_name", c.user->tenant},
                {"tenant_id", c.user->tenantId},
                {"token_id", c.token ? c.token->id : 0},
                {"purchased_capacity_bytes", kPlanCapacityBytes}};
  };
  fake.route("GET", "/v1/version", [](Call&) { return Reply::ok({{"build", "fake"}}); },
             FakeControlPlane::Access::Public);
  fake.route("POST", "/v1/auth/whoami", [identity](Call& c) { return Reply::ok(identity(c)); });
  fake.route("GET", "/v1/account", [](Call& c) {
    std::int64_t count = 0, bytes = 0;
    for (const auto& [id, v] : c.state.volumes)
      if (c.owns(v)) ++count, bytes += v.value("size_bytes", std::int64_t{0});
    return Reply::ok({{"email", c.user->email}, {"tenant", c.user->tenant}, {"name", c.user->tenant},
                      {"volumes", count}, {"bytes", bytes}, {"allocated_bytes", bytes},
                      {"bucket", FakeControlPlane::bucketOf(*c.user)}, {"state", "active"}, {"plan", kPlan},
                      {"purchased_capacity_bytes", kPlanCapacityBytes},
                      {"capacity_gb", kPlanCapacityBytes / (std::int64_t{1} << 30)}});
  });

  // --- closing and reclaiming
  fake.route("POST", "/v1/account/close", [](Call& c) {
    json b = c.body();
    std::string mode = b.value("mode", "");
    // Both checks come before the first erase, so a refused request leaves the volumes as they
    // were.
    if (b.value("confirm_email", "") != c.user->email) return Reply::error(400, "confirm_email does not match the account");
    if (mode != "preserve" && mode != "delete") return Reply::error(422, "mode must be preserve or delete");
    json names = json::array();
    // The loop header has no increment because erase returns the next iterator; incrementing an
    // erased one would be undefined.
    for (auto it = c.state.volumes.begin(); it != c.state.volumes.end();) {
      if (!c.owns(it->second)) {
        ++it;
        continue;
      }
      names.push_back(it->second["name"]);
      it = c.state.volumes.erase(it);
    }
    if (mode == "delete") return Reply::ok({{"closed", true}, {"mode", mode}});
    std::string key = recoveryKey(c.state.newId());
    // Filed without dashes, as 25 characters. Reclaim looks up the string just as sent, so the
    // caller has to strip the dashes first.
    std::string compact;
    for (char ch : key)
      if (ch != '-') compact += ch;
    c.state.recoveryKeys[compact] = {{"bucket", fmt::format("vorn-tenant-{}", c.user->tenantId)},
                                     {"email", c.user->email},
                                     {"volumes", names}};
    return Reply::ok({{"closed", true}, {"mode", mode}, {"recovery_key", key}, {"volumes", names}});
  });
  fake.route("POST", "/v1/account/reclaim", [](Call& c) {
    auto it = c.state.recoveryKeys.find(c.body().value("recovery_key", ""));
    if (it == c.state.recoveryKeys.end()) return Reply::error(404, "unknown or spent recovery key");
    // A copy, because the record is erased below; a second reclaim with the same key then gets a
    // 404.
    json out = it->second;
    out["email"] = c.user->email;
    out["warnings"] = json::array();
    c.state.recoveryKeys.erase(it);
    return Reply::ok(out);
  });
}

}  // namespace vorn::fakes
