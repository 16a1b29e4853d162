// The table of changes: one row per request the service is sent, with the
// members of its answer that confirm it and how each echo compares (the
// rule is in changes.cpp). Names (volumes, stores, hubs, recoveries
// promoted) compare exactly; algorithms, profiles, modes and host names
// without case; sizes and seconds as numbers.
#include "cli/internal/api/changes.hpp"

namespace vorn::api {

namespace {

using C = Check;

// A volume's setting or action: its "volume" names it, and so does its
// "volume_id" (the member the agent's own results use).
C vol() { return C::names("volume", "{volume_id}"); }
C volId() { return C::names("volume_id", "{volume_id}"); }

// One record by its id: its "id" and "name" name it (after the flags).
std::vector<Check> record(std::string_view placeholder, std::vector<Check> flags = {}) {
  const std::string p = "{" + std::string(placeholder) + "}";
  std::vector<Check> out = std::move(flags);
  out.push_back(C::names("id", p));
  if (placeholder == "volume_id") out.push_back(C::names("volume_id", p));
  out.push_back(C::names("name", p));
  return out;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Sent as a POST, changing nothing.
      {"POST", "/v1/auth/whoami", {}, Row::Read},
      {"POST", "/v1/stores/probe", {}, Row::Read},
      {"POST", "/v1/admin/hubs/scan", {}, Row::Read},
      {"POST", "/v1/admin/hubs/preflight", {}, Row::Read},

      // Sign-in and tokens.
      {"POST", "/v1/auth/enroll"},
      {"POST", "/v1/auth/enroll-codes"},
      {"POST", "/v1/auth/tokens"},
      {"POST", "/v1/auth/tokens/prune"},
      {"DELETE", "/v1/auth/tokens/{token_id}", record("token_id", {C::flag("revoked")})},
      {"DELETE", "/v1/auth/tokens/{token_id}/record", record("token_id", {C::flag("removed")})},

      // The account.
      {"POST", "/v1/account/close", {C::flag("closed"), C::echo("mode", C::Fold)}},
      {"POST", "/v1/account/reclaim"},

      // Stores.
      {"POST", "/v1/stores", {C::echo("name", C::Exact)}},
      {"DELETE", "/v1/stores/{store_id}", record("store_id", {C::flag("deleted")})},

      // Volumes. What a change makes is its result, never another object:
      // a restore's or a promotion's new volume.
      {"POST", "/v1/volumes", {C::echo("name", C::Exact)}},
      {"POST", "/v1/volumes/rediscover"},
      {"DELETE", "/v1/volumes/{volume_id}", record("volume_id", {C::flag("deleted"), vol()})},
      // The target size is the one asked; the volume's own size is its
      // present state while the resize runs on.
      {"POST", "/v1/volumes/{volume_id}/grow", {vol(), volId(), C::echo("size_bytes", C::Number)}},
      {"POST", "/v1/volumes/{volume_id}/shrink", {vol(), volId(), C::echo("size_bytes", C::Number)}},
      // Level 0 leaves the level to the service.
      {"PUT", "/v1/volumes/{volume_id}/compression", {vol(), volId(), C::echo("compression", C::Fold), C::echo("level", C::Number).unless(0)}},
      {"PUT",
       "/v1/volumes/{volume_id}/iscsi",
       {vol(), volId(), C::echo("portal", C::Portal).unless(""), C::cleared("portal_is_set", "portal"), C::echo("chap", C::Flag)}},
      {"PUT", "/v1/volumes/{volume_id}/reclaim", {vol(), volId(), C::echo("enabled", C::Flag)}},
      {"POST", "/v1/volumes/{volume_id}/reclaim/now", {vol(), volId()}},
      // "default" names whichever profile is the default: the answer names that one.
      {"PUT",
       "/v1/volumes/{volume_id}/writeback",
       {vol(), volId(), C::echo("profile", C::Fold).unless("default"), C::echo("quiet_seconds", C::Number),
        C::echo("idle_seconds", C::Number), C::echo("max_age_seconds", C::Number)}},
      {"POST", "/v1/volumes/{volume_id}/history", {vol(), volId(), C::flag("applied")}},
      {"POST", "/v1/volumes/{volume_id}/snapshots", {vol(), volId()}},
      {"POST", "/v1/volumes/{volume_id}/restore"},
      {"POST", "/v1/volumes/{volume_id}/views", {vol(), volId()}},
      {"POST", "/v1/volumes/{volume_id}/views/prune", {vol(), volId()}},
      {"POST", "/v1/volumes/{volume_id}/views/{name}/release", {vol(), volId()}},
      {"POST", "/v1/volumes/{volume_id}/views/{name}/forget", {vol(), volId()}},
      // "STARTED" and "REASON" are listed for the user, never judged.
      {"POST", "/v1/volumes/{volume_id}/flush", {vol(), volId()}},
      {"POST", "/v1/volumes/{volume_id}/appliance/token", {vol(), volId()}},
      {"POST", "/v1/volumes/{volume_id}/appliance/disconnect", {vol(), volId()}},
      {"POST", "/v1/volumes/{volume_id}/export", {vol(), volId()}},
      {"DELETE", "/v1/volumes/{volume_id}/export", {vol(), volId(), C::flag("removed")}},
      // The restored volume is the deleted one, by its id: another live
      // volume is not what came back.
      {"POST", "/v1/volumes/deleted/{volume_id}/restore", {C::names("id", "{volume_id}"), volId()}},
      {"DELETE", "/v1/volumes/deleted/{volume_id}/data", record("volume_id", {C::flag("purged")})},
      {"DELETE", "/v1/volumes/deleted/{volume_id}/data/records-only", record("volume_id", {C::flag("purged")})},
      {"POST", "/v1/recoveries/{recovery_id}/promote", {C::echo("name", C::Exact, "new_name")}},
      {"DELETE", "/v1/recoveries/{recovery_id}", record("recovery_id", {C::flag("deleted")})},

      // Operators: users, tokens, export jobs.
      {"POST", "/v1/admin/users/{user_id}/approve", record("user_id", {C::flag("approved")})},
      {"POST", "/v1/admin/users/{user_id}/reject", record("user_id", {C::flag("rejected")})},
      {"DELETE", "/v1/admin/users/{user_id}", record("user_id", {C::flag("deleted")})},
      {"POST", "/v1/admin/tokens/prune"},
      {"POST", "/v1/admin/tokens/{token_id}/revoke", record("token_id", {C::flag("revoked")})},
      {"DELETE", "/v1/admin/tokens/{token_id}", record("token_id", {C::flag("removed")})},
      {"POST", "/v1/admin/exports", {C::names("volume", "volume")}},
      {"POST", "/v1/admin/exports/setup-hub"},
      // A carrier's tracking number is read in any case.
      {"POST", "/v1/admin/exports/{job_id}/ship", {C::names("id", "{job_id}"), C::echo("tracking", C::Fold)}},
      {"DELETE", "/v1/admin/exports/{job_id}", {C::names("id", "{job_id}"), C::flag("removed")}},

      // Operators: hubs.
      {"POST", "/v1/admin/hubs", {C::echo("name", C::Exact)}},
      {"POST", "/v1/admin/hubs/bootstrap", {C::echo("address", C::Fold)}},
      {"DELETE", "/v1/admin/hubs/bootstrap/{address}", {C::flag("forgot")}},
      {"DELETE", "/v1/admin/hubs/{site_id}", {C::names("id", "{site_id}"), C::flag("removed")}},
      {"POST", "/v1/admin/hubs/{site_id}/address", {C::echo("address", C::Fold)}},
      {"POST", "/v1/admin/hubs/{site_id}/build"},
      {"POST", "/v1/admin/hubs/{site_id}/accept-deletions"},
      {"POST", "/v1/admin/hubs/{site_id}/demote"},
      {"POST", "/v1/admin/hubs/{site_id}/enable"},
      {"POST", "/v1/admin/hubs/{site_id}/onboard-revoke"},
      {"POST", "/v1/admin/hubs/{site_id}/poll"},
      {"POST", "/v1/admin/hubs/{site_id}/promote"},
      {"POST", "/v1/admin/hubs/{site_id}/rescan"},
  };
  return table;
}

}  // namespace

std::span<const Row> changeTable() { return rows(); }

}  // namespace vorn::api
