/*
 * Registers handlers that read and change the fake's users, volumes, tokens and export jobs across
 * tenants. The records are joined by hand: a volume names its tenant in tenant_id, a token names
 * its user in userId, and an export job is filed under its volume's id. The user and job lookups
 * return a pointer into the state, or null, which the handlers turn into a 404. Changes made here
 * are therefore seen by later calls that read the same state.
 */
#include "tests/fakes/control_plane/admin_routes.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;
using User = FakeControlPlane::User;

// Pads the id with zeros to six digits: 42 becomes t-000042. Export requests name their tenant by
// this string, so listing and matching must both use it.
std::string bucketOf(std::int64_t tenantId) { return fmt::format("t-{:06d}", tenantId); }

// Counts the volumes of the user's whole tenant, so two users of one tenant show the same number.
// The default of -1 keeps a volume without a tenant_id from being counted for a tenant with a
// normal id. A pending user has null for both decision times.
json userRecord(const Call& c, const User& u) {
  int volumes = 0;
  for (const auto& [id, v] : c.state.volumes)
    if (v.value("tenant_id", std::int64_t{-1}) == u.tenantId) ++volumes;
  return {{"id", u.id},
          {"email", u.email},
          {"tenant_name", u.tenant},
          {"email_verified", true},
          {"approved_at", u.approval == "approved" ? json("2026-01-01T00:00:00Z") : json(nullptr)},
          {"rejected_at", u.approval == "rejected" ? json("2026-01-02T00:00:00Z") : json(nullptr)},
          {"totp", false},
          {"volumes", volumes},
          {"created_at", "2026-01-01T00:00:00Z"}};
}

// Points into the state, so writing through it changes the stored user. It must not be used after
// the users are erased or added to.
User* userOf(Call& c) {
  auto id = c.idParam("user_id");
  for (auto& u : c.state.users)
    if (u.id == id) return &u;
  return nullptr;
}

// These words are also the values the state filter of the token list is compared with.
std::string tokenState(const FakeControlPlane::Token& t) { return t.revoked ? "revoked" : "active"; }

}  // namespace

void addAdminRoutes(FakeControlPlane& fake) {
  // --- users and tenants
  fake.route("GET", "/v1/admin/users", [](Call& c) {
    std::string state = c.query("state");
    if (state.empty()) state = "all";
    json out = json::array();
    for (const auto& u : c.state.users)
      if (state == "all" || u.approval == state) out.push_back(userRecord(c, u));
    return Reply::ok({{"users", out}});
  });
  fake.route("GET", "/v1/admin/users/{user_id}", [](Call& c) {
    User* u = userOf(c);
    if (!u) return Reply::error(404, "no such user");
    return Reply::ok(userRecord(c, *u));
  });
  for (const char* action : {"approve", "reject"}) {
    // Captured by value in the handler, since this string ends with the loop pass while the route
    // lives on. The doubled braces in the path are fmt's escape: the first pass registers a path
    // ending in {user_id}/approve.
    std::string state = std::string_view(action) == "approve" ? "approved" : "rejected";
    fake.route("POST", fmt::format("/v1/admin/users/{{user_id}}/{}", action), [state](Call& c) {
      User* u = userOf(c);
      if (!u) return Reply::error(404, "no such user");
      // A decision is final: approving a user twice, or rejecting one already approved, gets a
      // 409.
      if (u->approval != "pending") return Reply::error(409, "this registration was already decided");
      u->approval = state;
      return Reply::ok(userRecord(c, *u));
    });
  }
  fake.route("DELETE", "/v1/admin/users/{user_id}", [](Call& c) {
    User* u = userOf(c);
    if (!u) return Reply::error(404, "no such user");
    if (c.body().value("confirm_email", "") != u->email) return Reply::error(400, "confirm_email does not match the user");
    // Copied out first, because erasing from the users invalidates u. Volumes go by tenant but
    // tokens by user, so other users of the same tenant keep their accounts and tokens and lose
    // the volumes.
    auto tenant = u->tenantId;
    auto id = u->id;
    std::erase_if(c.state.volumes, [&](const auto& e) { return e.second.value("tenant_id", std::int64_t{-1}) == tenant; });
    std::erase_if(c.state.tokens, [&](const auto& e) { return e.second.userId == id; });
    std::erase_if(c.state.users, [&](const User& x) { return x.id == id; });
    return Reply::ok({{"deleted", id}});
  });
  fake.route("GET", "/v1/admin/tenants", [](Call& c) {
    json out = json::array();
    for (const auto& u : c.state.users) {
      // There is no list of tenants, so they are gathered from the users. The first user of a
      // tenant adds its row and later ones are skipped: two users of tenant 3 give one row with
      // users 2.
      if (std::any_of(out.begin(), out.end(), [&](const json& t) { return t["id"] == u.tenantId; })) continue;
      std::int64_t used = 0, volumes = 0, users = 0;
      for (const auto& [id, v] : c.state.volumes)
        if (v.value("tenant_id", std::int64_t{-1}) == u.tenantId) ++volumes, used += v.value("size_bytes", std::int64_t{0});
      for (const auto& x : c.state.users) users += x.tenantId == u.tenantId;
      out.push_back({{"id", u.tenantId}, {"name", u.tenant}, {"bucket_slug", bucketOf(u.tenantId)},
                     {"purchased_capacity_bytes", std::int64_t{1} << 40}, {"used_bytes", used},
                     {"volumes", volumes}, {"users", users}});
    }
    return Reply::ok({{"tenants", out}});
  });

  // --- every tenant's tokens
  fake.route("GET", "/v1/admin/tokens", [](Call& c) {
    // The ids are compared as text, so a filter of 7 matches and 07 does not. An empty filter lets
    // all tokens through.
    std::string state = c.query("state"), tenant = c.query("tenant_id"), user = c.query("user_id");
    json out = json::array();
    for (const auto& [id, t] : c.state.tokens) {
      const User* u = c.state.userById(t.userId);
      if (!state.empty() && state != "all" && state != tokenState(t)) continue;
      // A token whose user is gone has no tenant, so it drops out once a tenant is asked for;
      // without that filter it is listed with an empty tenant name.
      if (!tenant.empty() && (!u || std::to_string(u->tenantId) != tenant)) continue;
      if (!user.empty() && std::to_string(t.userId) != user) continue;
      // A copy, so that tenant_name is added to the answer and not to the stored row.
      json row = t.row;
      row["tenant_name"] = u ? u->tenant : "";
      out.push_back(row);
    }
    return Reply::ok({{"tokens", out}});
  });
  fake.route("POST", "/v1/admin/tokens/{token_id}/revoke", [](Call& c) {
    auto it = c.state.tokens.find(c.idParam("token_id"));
    if (it == c.state.tokens.end()) return Reply::error(404, "no such token");
    // The flag and the row must change together: filtering, removal and pruning read the flag,
    // while the token list shows the row. Revoking again succeeds and renews the time.
    it->second.revoked = true;
    it->second.row["revoked_at"] = utcNow();
    return Reply::ok({{"revoked", it->first}});
  });
  fake.route("DELETE", "/v1/admin/tokens/{token_id}", [](Call& c) {
    auto it = c.state.tokens.find(c.idParam("token_id"));
    if (it == c.state.tokens.end()) return Reply::error(404, "no such token");
    if (!it->second.revoked) return Reply::error(409, "token is still active: revoke it first");
    c.state.tokens.erase(it);
    return Reply::ok({{"removed", true}});
  });
  fake.route("POST", "/v1/admin/tokens/prune", [](Call& c) {
    // Missing or null means all tenants. A value that is neither null nor a number matches no
    // tenant, so nothing is removed.
    json tenant = c.body().value("tenant_id", json());
    int removed = 0;
    std::erase_if(c.state.tokens, [&](const auto& e) {
      const User* u = c.state.userById(e.second.userId);
      bool inScope = tenant.is_null() || (u && tenant.is_number() && tenant.get<std::int64_t>() == u->tenantId);
      bool gone = inScope && e.second.revoked;
      removed += gone;
      return gone;
    });
    return Reply::ok({{"removed", removed}});
  });

  // --- export jobs, for any tenant
  fake.route("GET", "/v1/admin/exports", [](Call& c) {
    json out = json::array();
    for (const auto& [id, job] : c.state.exports) out.push_back(job);
    return Reply::ok({{"exports", out}});
  });
  fake.route("POST", "/v1/admin/exports", [](Call& c) {
    json b = c.body();
    for (auto& [id, v] : c.state.volumes) {
      if (bucketOf(v.value("tenant_id", std::int64_t{-1})) != b.value("tenant", "") || v.value("name", "") != b.value("volume", ""))
        continue;
      // Jobs are filed by volume id, which allows one per volume. The job's own id is a separate
      // new number.
      if (c.state.exports.count(id)) return Reply::error(409, "an export of this volume already exists");
      json job = {{"id", c.state.newId()},           {"tenant", b["tenant"]},       {"volume", v["name"]},
                  {"volume_id", id},                 {"state", "preparing"},        {"scheme", "none"},
                  {"delivery", b.value("delivery", "link")}, {"hub", "hub-1"},    {"bytes", v["size_bytes"]},
                  {"email", b.value("email", "")},   {"expires_at", utcNow()},      {"link", ""},
                  {"tenant_id", v["tenant_id"]}};
      if (job["delivery"] == "media")
        job["quote"] = {{"units", 1}, {"name", b.value("medium", "")}, {"unit_price", 149}, {"total", 164}};
      c.state.exports[id] = job;
      return Reply::ok(job);
    }
    return Reply::error(404, "no such volume in that tenant");
  });
  // A scan, because the request carries the job's id and the map is keyed by volume id. The number
  // check skips jobs that have no numeric id, on which get would throw.
  auto findJob = [](Call& c) -> json* {
    auto want = c.idParam("job_id");
    for (auto& [vid, job] : c.state.exports)
      if (job.value("id", json()).is_number() && job["id"].get<std::int64_t>() == want) return &job;
    return nullptr;
  };
  fake.route("DELETE", "/v1/admin/exports/{job_id}", [findJob](Call& c) {
    json* job = findJob(c);
    if (!job) return Reply::error(404, "no such export");
    // The volume id is read out as a number before the erase, after which job dangles. It has to
    // equal the map key, as it does for jobs made above.
    c.state.exports.erase((*job)["volume_id"].get<std::int64_t>());
    return Reply::ok({{"removed", true}});
  });
  fake.route("POST", "/v1/admin/exports/{job_id}/ship", [findJob](Call& c) {
    json* job = findJob(c);
    if (!job) return Reply::error(404, "no such export");
    if (job->value("delivery", "") != "media") return Reply::error(409, "not a media order");
    (*job)["state"] = "shipped";
    (*job)["tracking"] = c.body().value("tracking", "");
    (*job)["shipped_at"] = utcNow();
    return Reply::ok(*job);
  });
  fake.route("POST", "/v1/admin/exports/setup-hub", [](Call& c) {
    std::string hub = c.body().value("hub", "");
    if (hub.empty()) return Reply::error(422, "hub is required");
    return Reply::ok({{"address", hub + ".example.net"}, {"output", "certificate issued"}});
  });
}

}  // namespace vorn::fakes
