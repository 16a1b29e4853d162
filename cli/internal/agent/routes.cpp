/*
 * Holds the table that maps a method name such as volumes.list to the HTTP request it stands for,
 * and offers two ways in. routes() exposes the whole table in its written order, and findRoute()
 * finds a single row by name through a hash index built on the first call. Both refer to the same
 * constant table, so no row is copied and a row found by name is the very object seen while
 * walking the list. The table does not change once built, which is why the span and the pointers
 * stay valid until the program's statics are destroyed.
 */
#include "cli/internal/agent/routes.hpp"

#include <string>
#include <unordered_map>

namespace vorn::agent {

namespace {

// A row gives the name, the HTTP method, the path, the names of the path's placeholders and a flag
// that is true on the rows under /v1/admin/ and false on the others. The placeholder list must
// agree with the braces in the path: views.forget has {volume_id} and then {name}, so it lists
// both in that order, and a path without braces has an empty list. A path does not identify a row
// by itself: /v1/volumes/{volume_id}/export appears with GET, POST and DELETE under the names
// volumes.export, volumes.export.set and export.remove.
const std::vector<Route> kRoutes = {
    {"admin.exports.delete", "DELETE", "/v1/admin/exports/{job_id}", {"job_id"}, true},
    {"admin.hubs.bootstrap.delete", "DELETE", "/v1/admin/hubs/bootstrap/{address}", {"address"}, true},
    {"admin.hubs.retire", "DELETE", "/v1/admin/hubs/{site_id}", {"site_id"}, true},
    {"admin.tokens.delete", "DELETE", "/v1/admin/tokens/{token_id}", {"token_id"}, true},
    {"admin.users.delete", "DELETE", "/v1/admin/users/{user_id}", {"user_id"}, true},
    {"auth.tokens.revoke", "DELETE", "/v1/auth/tokens/{token_id}", {"token_id"}, false},
    {"auth.tokens.remove", "DELETE", "/v1/auth/tokens/{token_id}/record", {"token_id"}, false},
    {"recoveries.list", "GET", "/v1/recoveries", {}, false},
    {"recovery.delete", "DELETE", "/v1/recoveries/{recovery_id}", {"recovery_id"}, false},
    {"recovery.promote", "POST", "/v1/recoveries/{recovery_id}/promote", {"recovery_id"}, false},
    {"stores.delete", "DELETE", "/v1/stores/{store_id}", {"store_id"}, false},
    {"volumes.deleted.purge", "DELETE", "/v1/volumes/deleted/{volume_id}/data", {"volume_id"}, false},
    {"volumes.deleted.forget", "DELETE", "/v1/volumes/deleted/{volume_id}/data/records-only", {"volume_id"}, false},
    {"volumes.delete", "DELETE", "/v1/volumes/{volume_id}", {"volume_id"}, false},
    {"export.remove", "DELETE", "/v1/volumes/{volume_id}/export", {"volume_id"}, false},
    {"account", "GET", "/v1/account", {}, false},
    {"admin.exports.list", "GET", "/v1/admin/exports", {}, true},
    {"admin.hubs.list", "GET", "/v1/admin/hubs", {}, true},
    {"admin.hubs.bootstrap", "GET", "/v1/admin/hubs/bootstrap", {}, true},
    {"admin.hubs.bootstrap.get", "GET", "/v1/admin/hubs/bootstrap/{address}", {"address"}, true},
    {"admin.hubs.onboard_key", "GET", "/v1/admin/hubs/onboard-key", {}, true},
    {"admin.hubs.promote_status", "GET", "/v1/admin/hubs/promote-status", {}, true},
    {"admin.hubs.replication", "GET", "/v1/admin/hubs/replication", {}, true},
    {"admin.hubs.build", "GET", "/v1/admin/hubs/{site_id}/build", {"site_id"}, true},
    {"admin.tenants.list", "GET", "/v1/admin/tenants", {}, true},
    {"admin.tokens.list", "GET", "/v1/admin/tokens", {}, true},
    {"admin.users.list", "GET", "/v1/admin/users", {}, true},
    {"admin.users", "GET", "/v1/admin/users/{user_id}", {"user_id"}, true},
    {"auth.tokens.list", "GET", "/v1/auth/tokens", {}, false},
    {"appliance.cleanup_steps", "GET", "/v1/cleanup", {}, false},
    {"stores.list", "GET", "/v1/stores", {}, false},
    {"stores.get", "GET", "/v1/stores/{store_id}", {"store_id"}, false},
    {"volumes.list", "GET", "/v1/volumes", {}, false},
    {"volumes.deleted.list", "GET", "/v1/volumes/deleted/list", {}, false},
    {"appliance.status", "GET", "/v1/volumes/{volume_id}/appliance", {"volume_id"}, false},
    {"volumes.export", "GET", "/v1/volumes/{volume_id}/export", {"volume_id"}, false},
    {"export.media", "GET", "/v1/volumes/{volume_id}/export/media", {"volume_id"}, false},
    {"history.show", "GET", "/v1/volumes/{volume_id}/history", {"volume_id"}, false},
    {"appliance.mount_lines", "GET", "/v1/volumes/{volume_id}/mount", {"volume_id"}, false},
    {"recoveries.list_for_volume", "GET", "/v1/volumes/{volume_id}/recoveries", {"volume_id"}, false},
    {"restore_points.list", "GET", "/v1/volumes/{volume_id}/recovery-points", {"volume_id"}, false},
    {"appliance.remove_steps", "GET", "/v1/volumes/{volume_id}/remove-steps", {"volume_id"}, false},
    {"volumes.status", "GET", "/v1/volumes/{volume_id}/status", {"volume_id"}, false},
    {"volumes.views", "GET", "/v1/volumes/{volume_id}/views", {"volume_id"}, false},
    {"account.close", "POST", "/v1/account/close", {}, false},
    {"account.reclaim", "POST", "/v1/account/reclaim", {}, false},
    {"admin.exports.order", "POST", "/v1/admin/exports", {}, true},
    {"admin.exports.setup_hub", "POST", "/v1/admin/exports/setup-hub", {}, true},
    {"admin.exports.ship", "POST", "/v1/admin/exports/{job_id}/ship", {"job_id"}, true},
    {"admin.hubs.add", "POST", "/v1/admin/hubs", {}, true},
    {"admin.hubs.bootstrap.set", "POST", "/v1/admin/hubs/bootstrap", {}, true},
    {"admin.hubs.preflight", "POST", "/v1/admin/hubs/preflight", {}, true},
    {"admin.hubs.scan", "POST", "/v1/admin/hubs/scan", {}, true},
    {"admin.hubs.accept_deletions", "POST", "/v1/admin/hubs/{site_id}/accept-deletions", {"site_id"}, true},
    {"admin.hubs.address", "POST", "/v1/admin/hubs/{site_id}/address", {"site_id"}, true},
    {"admin.hubs.build.set", "POST", "/v1/admin/hubs/{site_id}/build", {"site_id"}, true},
    {"admin.hubs.demote", "POST", "/v1/admin/hubs/{site_id}/demote", {"site_id"}, true},
    {"admin.hubs.enable", "POST", "/v1/admin/hubs/{site_id}/enable", {"site_id"}, true},
    {"admin.hubs.onboard_revoke", "POST", "/v1/admin/hubs/{site_id}/onboard-revoke", {"site_id"}, true},
    {"admin.hubs.poll", "POST", "/v1/admin/hubs/{site_id}/poll", {"site_id"}, true},
    {"admin.hubs.promote", "POST", "/v1/admin/hubs/{site_id}/promote", {"site_id"}, true},
    {"admin.hubs.rescan", "POST", "/v1/admin/hubs/{site_id}/rescan", {"site_id"}, true},
    {"admin.tokens.prune", "POST", "/v1/admin/tokens/prune", {}, true},
    {"admin.tokens.revoke", "POST", "/v1/admin/tokens/{token_id}/revoke", {"token_id"}, true},
    {"admin.users.approve", "POST", "/v1/admin/users/{user_id}/approve", {"user_id"}, true},
    {"admin.users.reject", "POST", "/v1/admin/users/{user_id}/reject", {"user_id"}, true},
    {"auth.enroll_code", "POST", "/v1/auth/enroll-codes", {}, false},
    {"auth.tokens.create", "POST", "/v1/auth/tokens", {}, false},
    {"auth.tokens.prune", "POST", "/v1/auth/tokens/prune", {}, false},
    {"auth.whoami", "POST", "/v1/auth/whoami", {}, false},
    {"stores.create", "POST", "/v1/stores", {}, false},
    {"stores.probe", "POST", "/v1/stores/probe", {}, false},
    {"volumes.create", "POST", "/v1/volumes", {}, false},
    {"volumes.deleted.restore", "POST", "/v1/volumes/deleted/{volume_id}/restore", {"volume_id"}, false},
    {"volumes.rediscover", "POST", "/v1/volumes/rediscover", {}, false},
    {"appliance.disconnect", "POST", "/v1/volumes/{volume_id}/appliance/disconnect", {"volume_id"}, false},
    {"appliance.token", "POST", "/v1/volumes/{volume_id}/appliance/token", {"volume_id"}, false},
    {"volumes.export.set", "POST", "/v1/volumes/{volume_id}/export", {"volume_id"}, false},
    {"volumes.iscsi", "GET", "/v1/volumes/{volume_id}/iscsi", {"volume_id"}, false},
    {"volumes.iscsi.set", "PUT", "/v1/volumes/{volume_id}/iscsi", {"volume_id"}, false},
    {"volumes.compression", "GET", "/v1/volumes/{volume_id}/compression", {"volume_id"}, false},
    {"volumes.compression.set", "PUT", "/v1/volumes/{volume_id}/compression", {"volume_id"}, false},
    {"volumes.writeback", "GET", "/v1/volumes/{volume_id}/writeback", {"volume_id"}, false},
    {"volumes.writeback.set", "PUT", "/v1/volumes/{volume_id}/writeback", {"volume_id"}, false},
    {"volumes.reclaim", "GET", "/v1/volumes/{volume_id}/reclaim", {"volume_id"}, false},
    {"volumes.reclaim.set", "PUT", "/v1/volumes/{volume_id}/reclaim", {"volume_id"}, false},
    {"volumes.reclaim.now", "POST", "/v1/volumes/{volume_id}/reclaim/now", {"volume_id"}, false},
    {"volumes.flush", "POST", "/v1/volumes/{volume_id}/flush", {"volume_id"}, false},
    {"volumes.grow", "POST", "/v1/volumes/{volume_id}/grow", {"volume_id"}, false},
    {"history.set", "POST", "/v1/volumes/{volume_id}/history", {"volume_id"}, false},
    {"restore.start", "POST", "/v1/volumes/{volume_id}/restore", {"volume_id"}, false},
    {"volumes.shrink", "POST", "/v1/volumes/{volume_id}/shrink", {"volume_id"}, false},
    {"volumes.snapshots", "POST", "/v1/volumes/{volume_id}/snapshots", {"volume_id"}, false},
    {"volumes.views.set", "POST", "/v1/volumes/{volume_id}/views", {"volume_id"}, false},
    {"views.prune", "POST", "/v1/volumes/{volume_id}/views/prune", {"volume_id"}, false},
    {"views.forget", "POST", "/v1/volumes/{volume_id}/views/{name}/forget", {"volume_id", "name"}, false},
    {"views.release", "POST", "/v1/volumes/{volume_id}/views/{name}/release", {"volume_id", "name"}, false},
};

}  // namespace

// A name written twice in the table would appear twice here, whereas findRoute would know only its
// first row, so a new row needs a name of its own to be reachable both ways.
std::span<const Route> routes() { return kRoutes; }

// The name must match a row exactly, letter case and dots included: "volumes.export" gives the GET
// row and "volumes.export.set" the POST row, while a bare "volumes" finds nothing. There is no
// matching by prefix or by path.
const Route* findRoute(std::string_view name) {
  // Built once, at the first call, and C++ makes other threads wait until that is done; later
  // calls only read the map and need no lock. kRoutes must already be filled at that moment, so a
  // static initialiser in another source file must not call findRoute: an index made from an empty
  // table would stay empty.
  static const std::unordered_map<std::string_view, const Route*> index = [] {
    std::unordered_map<std::string_view, const Route*> m;
    // The loop variable has to be a reference. With a copy, &r would point at a local that is gone
    // after each turn instead of at the row in kRoutes.
    for (const Route& r : kRoutes) m.emplace(r.name, &r);  // emplace keeps the first row of a name
    return m;
  }();
  auto it = index.find(name);
  // An unknown name is an ordinary outcome here, so callers must test for null before they use the
  // row.
  return it == index.end() ? nullptr : it->second;
}

}  // namespace vorn::agent
