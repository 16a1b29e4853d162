/*
 * Keeps S3 store records in c.state.stores and answers for them without contacting any bucket. The
 * probe route and the creation route judge a body through the same function, so a body that probes
 * as ready can also be added. The number of volumes on a store is never saved: it is counted from
 * the live volumes when a store is read or about to be deleted.
 */
#include "tests/fakes/control_plane/store_routes.hpp"

#include <string>

#include <fmt/format.h>

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

// What the service finds when it tries a bucket with the body's settings.
json probe(const json& b) {
  std::string bucket = b.value("bucket", ""), endpoint = b.value("endpoint_url", "");
  // Only this one name fails, and the comparison is by content because bucket is a std::string.
  bool reachable = bucket != kUnreachableBucket;
  bool keys = !b.value("access_key", "").empty() && !b.value("secret_key", "").empty();
  json checks = json::array();
  checks.push_back({{"ok", reachable}, {"check", "bucket"}, {"detail", reachable ? bucket + " answers" : "no such bucket"}});
  checks.push_back({{"ok", keys}, {"name", "credentials"}, {"detail", keys ? "read, write and delete allowed" : "no keys given"}});
  // Both checks must pass: a reachable bucket with an access_key but no secret_key is "failed".
  // Both entries are listed either way, so the caller can see which one failed.
  return {{"state", reachable && keys ? "ready" : "failed"},
          {"checks", checks},
          {"features", json::array({"versioning", "object-lock"})}};
}

// Volumes that keep their data on store `id`.
int volumesOn(const Call& c, std::int64_t id) {
  int n = 0;
  // A volume without its own store has a null or absent storage_target_id. The is_number test must
  // come first, since it keeps the const lookup after it from reaching a missing key. Deleted
  // volumes sit in another map and do not count.
  for (const auto& [vid, v] : c.state.volumes)
    if (c.owns(v) && v.value("storage_target_id", json()).is_number() && v["storage_target_id"].get<std::int64_t>() == id) ++n;
  return n;
}

}  // namespace

void addStoreRoutes(FakeControlPlane& fake) {
  fake.route("GET", "/v1/stores", [](Call& c) {
    json out = json::array();
    for (auto& [id, s] : c.state.stores)
      if (c.owns(s)) {
        // The count goes into a copy, so the stored record never carries a number that could go
        // stale.
        json row = s;
        row["volumes"] = volumesOn(c, id);
        out.push_back(row);
      }
    return Reply::ok(out);
  });
  fake.route("POST", "/v1/stores/probe", [](Call& c) { return Reply::ok(probe(c.body())); });
  fake.route("POST", "/v1/stores", [](Call& c) {
    json b = c.body();
    json result = probe(b);
    // Refusing before newId() means a failed body uses up no id and stores nothing.
    if (result["state"] != "ready") return Reply::error(422, "the bucket did not pass its checks");
    // The id is needed first because other fields are built from it: id 7 gives "fake-session-7"
    // and "VORN_STORE=7".
    auto id = c.state.newId();
    // The record keeps the credentials, as a service must to reach the bucket.
    json s = {{"id", id},
              {"name", b.value("name", "")},
              {"provider", b.value("provider", "")},
              {"endpoint_url", b.value("endpoint_url", "")},
              {"bucket", b.value("bucket", "")},
              {"region", b.value("region", "")},
              {"state", "ready"},
              {"features", result["features"]},
              {"created_at", utcNow()},
              {"tls_verify", b.value("tls_verify", true)},
              {"access_key", b.value("access_key", "")},
              {"secret_key", b.value("secret_key", "")},
              {"credentials", {{"access_key_id", b.value("access_key", "")}, {"session_token", "fake-session-" + std::to_string(id)}}},
              {"policy_json", fmt::format(R"({{"Statement":[{{"Effect":"Allow","Resource":"arn:aws:s3:::{}/*"}}]}})",
                                          b.value("bucket", ""))},
              {"minio_setup_script", "mc admin policy create ..."},
              {"env_file", "VORN_STORE=" + std::to_string(id)},
              {"tenant_id", c.user->tenantId}};
    c.state.stores[id] = s;
    return Reply::ok(s);
  });
  fake.route("GET", "/v1/stores/{store_id}", [](Call& c) {
    auto it = c.state.stores.find(c.idParam("store_id"));
    if (it == c.state.stores.end() || !c.owns(it->second)) return Reply::error(404, "no such store");
    json s = it->second;
    s["volumes"] = volumesOn(c, it->first);
    return Reply::ok(s);
  });
  fake.route("DELETE", "/v1/stores/{store_id}", [](Call& c) {
    auto it = c.state.stores.find(c.idParam("store_id"));
    if (it == c.state.stores.end() || !c.owns(it->second)) return Reply::error(404, "no such store");
    // The count runs before the erase so that no live volume is left pointing at a removed store.
    if (volumesOn(c, it->first) > 0) return Reply::error(409, "volumes still keep their data on this store");
    c.state.stores.erase(it);
    return Reply::ok({{"deleted", true}});
  });
}

}  // namespace vorn::fakes
