/*
 * Lists, makes and retires API tokens held in c.state.tokens. Retiring takes two steps: a revoke
 * marks the token but keeps its row in the list, and a later record delete or prune erases it.
 * Each entry pairs the row that callers see with a revoked flag that the handlers test, so the two
 * must change together.
 */
#include "tests/fakes/control_plane/token_routes.hpp"

#include <string>

#include "tests/fakes/control_plane/route_helpers.hpp"

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

}  // namespace

void addTokenRoutes(FakeControlPlane& fake) {
  fake.route("GET", "/v1/auth/tokens", [](Call& c) {
    json out = json::array();
    for (const auto& [id, t] : c.state.tokens)
      if (c.owns(t.row)) out.push_back(t.row);
    return Reply::ok(out);
  });
  fake.route("POST", "/v1/auth/tokens", [](Call& c) {
    auto b = c.body();
    // An absent, null or non-numeric value means 0 days, which newToken takes as no expiry; a
    // fraction is cut, so 1.5 becomes 1.
    int days = b.contains("expires_in_days") && b["expires_in_days"].is_number() ? b["expires_in_days"].get<int>() : 0;
    auto t = newToken(c.state, *c.user, b.value("label", ""), days);
    return Reply::ok({{"token", t.secret}, {"id", t.id}, {"expires_at", t.row["expires_at"]}});
  });
  fake.route("DELETE", "/v1/auth/tokens/{token_id}", [](Call& c) {
    auto it = c.state.tokens.find(c.idParam("token_id"));
    if (it == c.state.tokens.end() || !c.owns(it->second.row)) return Reply::error(404, "no such token");
    // The flag lets the record be removed later, while revoked_at shows the change in the list.
    // Revoking again succeeds and renews the time.
    it->second.revoked = true;
    it->second.row["revoked_at"] = utcNow();
    return Reply::ok({{"revoked", it->first}});
  });
  fake.route("DELETE", "/v1/auth/tokens/{token_id}/record", [](Call& c) {
    auto it = c.state.tokens.find(c.idParam("token_id"));
    if (it == c.state.tokens.end() || !c.owns(it->second.row)) return Reply::error(404, "no such token");
    if (!it->second.revoked) return Reply::error(409, "token is still active: revoke it first");
    c.state.tokens.erase(it);
    return Reply::ok({{"removed", true}});
  });
  fake.route("POST", "/v1/auth/tokens/prune", [](Call& c) {
    int removed = 0;
    for (auto it = c.state.tokens.begin(); it != c.state.tokens.end();) {
      if (c.owns(it->second.row) && it->second.revoked) {
        // erase() returns the next entry, so the iterator is advanced only in the other branch;
        // advancing an erased one would be invalid.
        it = c.state.tokens.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return Reply::ok({{"removed", removed}});
  });
}

}  // namespace vorn::fakes
