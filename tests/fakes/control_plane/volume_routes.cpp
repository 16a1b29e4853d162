/*
 * Serves volume records and their status. A live volume sits in c.state.volumes and a deleted one
 * in c.state.deleted, and it keeps its id as it moves between them; a purge ends it. Status has
 * one shared handler that looks up the volume and asks a supplied function for the sections: none
 * for the plain routes, sections worked out from the record for the sandbox, or fixed readings
 * with overrides per volume. The overrides sit behind a mutex in a block that the handler shares
 * with the VolumeStatusReplies object.
 */
#include "tests/fakes/control_plane/volume_routes.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tests/fakes/control_plane/route_helpers.hpp"

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

// GET /v1/volumes/{volume_id}/status: the sections of the caller's live
// volume with its record under "volume".
FakeControlPlane::Handler statusRoute(std::function<json(std::int64_t volumeId, const json& volume)> sections) {
  // The handler owns the sections function, so it can outlive the registering call. The function
  // runs only for a live volume of the caller, and "volume" is set after it, so a section of that
  // name cannot hide the real record.
  return [sections = std::move(sections)](Call& c) {
    auto id = c.idParam("volume_id");
    auto* v = liveVolume(c, id);
    if (!v) return Reply::error(404, "volume not found");
    json reply = sections(id, *v);
    reply["volume"] = *v;
    return Reply::ok(std::move(reply));
  };
}

// Reads a byte count leniently: anything that is not a number, not above zero, or 9e18 and up
// becomes 0. The upper bound lies below the int64 maximum (about 9.22e18), which keeps the cast
// from double defined.
std::int64_t bytesOf(const json& v) {
  if (!v.is_number()) return 0;
  const double d = v.get<double>();
  return d > 0 && d < 9e18 ? static_cast<std::int64_t>(d) : 0;
}

}  // namespace

void addVolumeRoutes(FakeControlPlane& fake) {
  fake.route("GET", "/v1/volumes", [](Call& c) { return Reply::ok(recordsOf(c.state.volumes, c)); });
  fake.route("POST", "/v1/volumes", [](Call& c) {
    auto b = c.body();
    auto name = b.value("name", "");
    // Problems are gathered before replying, so a body lacking both name and size gets both in one
    // 422.
    json problems = json::array();
    if (name.empty()) problems.push_back({{"loc", {"body", "name"}}, {"msg", "field required"}});
    if (!b.contains("size_bytes") || !b["size_bytes"].is_number() || b["size_bytes"].get<double>() <= 0)
      problems.push_back({{"loc", {"body", "size_bytes"}}, {"msg", "must be positive"}});
    if (!problems.empty()) return Reply::with(422, {{"detail", problems}});
    // Only live volumes hold a name, so that of a deleted volume can be taken. Restoring therefore
    // has to check again.
    if (nameTaken(c, name)) return Reply::error(409, "a volume named " + name + " already exists");
    auto id = c.state.newId();
    json v = {{"id", id},
              {"name", name},
              {"size_bytes", b["size_bytes"]},
              {"presentation_type", b.value("presentation_type", "nfs")},
              // No encryption asked for (the key left out, or null) is none.
              {"encryption", b.contains("encryption") && !b["encryption"].is_null() ? b["encryption"] : json("none")},
              {"nbd_device", fmt::format("nbd{}", id)},
              {"created_at", utcNow()},
              {"storage_target_id", b.contains("storage_target_id") ? b["storage_target_id"] : json(nullptr)},
              {"tenant_id", c.user->tenantId}};
    // These settings are copied only when the body has them, so the record shows no key that was
    // not asked for.
    for (const char* k : {"compression", "compression_level", "writeback_profile", "reclaim"})
      if (b.contains(k)) v[k] = b[k];
    c.state.volumes[id] = v;
    return Reply::ok(v);
  });
  // The record alone; a VolumeStatusReplies adds the readings.
  fake.route("GET", "/v1/volumes/{volume_id}/status",
             statusRoute([](std::int64_t, const json&) { return json::object(); }));
  fake.route("DELETE", "/v1/volumes/{volume_id}", [](Call& c) {
    auto id = c.idParam("volume_id");
    auto* v = liveVolume(c, id);
    if (!v) return Reply::error(404, "volume not found");
    // The copy must come before the erase below, since v points into the volumes map and dangles
    // after it.
    json d = *v;
    d["deleted_at"] = utcNow();
    if (c.query("storage_gone") == "1") d["storage_gone"] = true;
    c.state.deleted[id] = d;
    c.state.volumes.erase(id);
    // Views are dropped for good here; a restored volume comes back with none.
    c.state.views.erase(id);
    return Reply::ok({{"id", id}, {"name", d["name"]}, {"deleted_at", d["deleted_at"]}});
  });

  // --- deleted volumes
  fake.route("GET", "/v1/volumes/deleted/list", [](Call& c) {
    return Reply::ok({{"deleted_volumes", recordsOf(c.state.deleted, c)}});
  });
  fake.route("POST", "/v1/volumes/deleted/{volume_id}/restore", [](Call& c) {
    auto id = c.idParam("volume_id");
    auto it = c.state.deleted.find(id);
    if (it == c.state.deleted.end() || !c.owns(it->second)) return Reply::error(404, "no deleted volume " + c.param("volume_id"));
    json v = it->second;
    // A new volume may have taken the name since the deletion. The 409 leaves the deleted record
    // in place, so the restore can be tried again.
    if (nameTaken(c, v.value("name", ""))) return Reply::error(409, "a volume named " + v.value("name", "") + " already exists");
    // Both marks belong to the deleted state and must not follow the record back among the live
    // volumes.
    v.erase("deleted_at");
    v.erase("storage_gone");
    if (auto t = c.body().value("presentation_type", ""); !t.empty()) v["presentation_type"] = t;
    c.state.volumes[id] = v;
    c.state.deleted.erase(it);
    return Reply::ok(v);
  });
  // One handler serves both purge paths, since the record is all there is to remove here. It finds
  // only deleted volumes, so a live one has to be deleted first.
  auto purge = [](Call& c) {
    auto it = c.state.deleted.find(c.idParam("volume_id"));
    if (it == c.state.deleted.end() || !c.owns(it->second)) return Reply::error(404, "no deleted volume " + c.param("volume_id"));
    c.state.deleted.erase(it);
    return Reply::ok({{"purged", c.idParam("volume_id")}});
  };
  fake.route("DELETE", "/v1/volumes/deleted/{volume_id}/data", purge);
  fake.route("DELETE", "/v1/volumes/deleted/{volume_id}/data/records-only", purge);
  fake.route("POST", "/v1/volumes/rediscover", [](Call&) {
    return Reply::ok({{"added", json::array()}, {"source", json::object()}, {"corrected", json::array()}, {"known", json::array()}});
  });

  // --- resizing
  for (const char* verb : {"grow", "shrink"}) {
    bool grow = std::string_view(verb) == "grow";
    fake.route("POST", fmt::format("/v1/volumes/{{volume_id}}/{}", verb), [grow](Call& c) {
      auto* v = liveVolume(c, c.idParam("volume_id"));
      if (!v) return Reply::error(404, "volume not found");
      auto b = c.body();
      if (!b.contains("size_bytes") || !b["size_bytes"].is_number())
        return Reply::with(422, {{"detail", {{{"loc", {"body", "size_bytes"}}, {"msg", "field required"}}}}});
      auto size = b["size_bytes"].get<double>();
      auto old = (*v)["size_bytes"].get<double>();
      // An equal size is refused both ways: growing or shrinking 100 to 100 gives 409.
      if (grow ? size <= old : size >= old)
        return Reply::error(409, grow ? "a volume only grows to a larger size" : "a volume only shrinks to a smaller size");
      (*v)["size_bytes"] = b["size_bytes"];
      // The record already has the new size, although the reply says "resizing".
      return Reply::ok({{"volume", *v}, {"state", "resizing"}});
    });
  }
}

// Builds a status from the volume's record and the given time alone, so the same input gives the
// same output. A volume counts as deployed when its record has an appliance object with a
// non-empty container string; a missing or wrongly typed value at either level reads as not
// deployed.
json sandboxStatus(const json& volume, std::chrono::system_clock::time_point now) {
  std::string container;
  if (auto a = volume.find("appliance"); a != volume.end() && a->is_object())
    if (auto c = a->find("container"); c != a->end() && c->is_string()) container = c->get<std::string>();
  const bool deployed = !container.empty();
  const bool iscsi = volume.value("presentation_type", "") == "iscsi";
  // Usage is invented in proportion to the size: a deployed volume of 34359738368 bytes (32 GiB)
  // shows 1073741824 used and 536870912 stored. Without an appliance both are 0.
  const std::int64_t used = deployed ? bytesOf(volume.value("size_bytes", json())) / 32 : 0;
  const std::int64_t stored = used / 2;
  const std::string measured = isoTime(now);

  json a = {{"connected", deployed}, {"appliances", deployed ? 1 : 0}, {"pending_bytes", 0},
            {"cache_bytes", used},   {"errors", json::array()}};
  json sync = {{"pending_bytes", 0}, {"pending_is_measured", true}, {"active", false},
               {"buffer_percent", 0}, {"buffer_bytes", 0},          {"disk_low", false},
               {"errors", json::array()}, {"measured_at", measured}, {"age_seconds", 0}};
  json status = {{"appliance", a},
                 {"sync", sync},
                 {"composition", {{"data_bytes", stored}, {"history_bytes", 0}, {"history_percent", 0}}},
                 {"offsite", {{"stored_bytes", stored}}},
                 {"usage", {{"used_bytes", used}, {"source", iscsi ? "blocks" : "filesystem"}}}};
  // An undeployed volume stops here with the basic sections, which say it is not connected; fields
  // such as "online" and "percent" are absent rather than zero.
  if (!deployed) return status;

  // A and S are references into status, so what is written through them ends up in the returned
  // object.
  auto& A = status["appliance"];
  A["online"] = true;
  A["age_seconds"] = 0;
  A["identity"] = {{"name", container}, {"container", container}};
  auto& S = status["sync"];
  S["percent"] = 100;
  S["writeback"] = {{"backlog_blocks", 0}, {"backlog_bytes", 0}, {"oldest_unuploaded_seconds", 0},
                    {"state", "idle"},     {"consistent_batches", false}};
  // An iSCSI volume reports its usage from "blocks", so it gets no file system figure.
  if (!iscsi) S["local"] = {{"FS_USED_BYTES", used}};
  status["offsite"]["percent"] = 100;
  // The ratios are constants that match stored being half of used: ratio 2, 50 percent saved, and
  // 1 times 2 overall. Change the division above and these must change too. Blocks are counted in
  // units of 1 MiB, so 1 GiB used gives 1024.
  status["upload_compression"] = {{"ratio", 2},       {"logical_bytes", used}, {"stored_bytes", stored},
                                  {"saved_pct", 50},  {"blocks", used >> 20}};
  status["dedup"] = {{"dedup_ratio", 1},     {"compression_ratio", 2}, {"overall_ratio", 2},
                     {"logical_bytes", used}, {"physical_bytes", stored}};
  return status;
}

void addSandboxStatusRoute(FakeControlPlane& fake) {
  fake.route("GET", "/v1/volumes/{volume_id}/status", statusRoute([](std::int64_t, const json& volume) {
               // The clock is read on each request, so measured_at follows the call and not the
               // registration.
               return sandboxStatus(volume, std::chrono::system_clock::now());
             }));
}

// The overrides, held by shared pointer because the route and the keep callback use them as well
// as the object; they stay valid for as long as any of these does. Take mu around every access to
// sections.
struct VolumeStatusReplies::Shared {
  std::mutex mu;
  std::map<std::int64_t, json> sections;  // by volume id
};

// Every figure and moment is fixed, so displayed output can be compared exactly. Some figures
// depend on each other: 5000000000 logical over 2000000000 stored is the ratio 2.5 and the 60
// percent saved, and 1.2 times 2.5 is the overall 3.
json VolumeStatusReplies::readings() {
  return json{
      {"upload_compression",
       {{"ratio", 2.5}, {"logical_bytes", 5000000000}, {"stored_bytes", 2000000000}, {"saved_pct", 60},
        {"blocks", 1200}}},
      {"dedup", {{"dedup_ratio", 1.2}, {"compression_ratio", 2.5}, {"overall_ratio", 3}}},
      {"appliance",
       {{"connected", true}, {"appliances", 1}, {"online", true}, {"age_seconds", 30},
        {"identity", {{"name", "mac-mini"}}}, {"errors", json::array()}}},
      {"sync",
       {{"percent", 97.5},
        {"pending_bytes", 2500000},
        {"pending_is_measured", true},
        {"active", true},
        {"upload_bytes_per_sec", 1500000},
        {"eta_seconds", 125},
        {"reclaim", {{"last_at", "2026-09-20T07:00:00Z"}, {"last_bytes", 3000000000}}},
        {"writeback",
         {{"backlog_blocks", 12},
          {"backlog_bytes", 48000000},
          {"oldest_unuploaded_seconds", 95},
          {"catch_up_seconds", 40},
          {"state", "uploading"},
          {"upload_bytes_per_sec", 2000000},
          {"consistent_batches", true},
          {"last_consistent_at", "2026-09-20T07:59:00Z"}}},
        {"buffer_percent", 5},
        {"buffer_bytes", 512000000},
        {"disk_low", true},
        {"disk_free_bytes", 2000000000},
        {"errors", {"upload stalled", "retrying"}},
        {"local", {{"FS_USED_BYTES", 40000000000}}},
        {"measured_at", "2026-09-20T08:00:30Z"},
        {"age_seconds", 12}}},
      {"composition", {{"data_bytes", 60000000000}, {"history_bytes", 15000000000}, {"history_percent", 25}}},
      {"offsite", {{"archive_bytes", 1000000000}, {"stored_bytes", 80000000000}}},
      {"resize", {{"state", "growing"}, {"progress", 40}}},
  };
}

VolumeStatusReplies::VolumeStatusReplies(FakeControlPlane& fake) : shared_(std::make_shared<Shared>()) {
  // Hands the fake a function that copies the overrides and returns a second function that puts
  // the copy back. If volume 5 had an override when the copy was made and volume 6 got one later,
  // restoring keeps 5 and drops 6. Each function takes the lock itself, as they run at different
  // times.
  fake.keep([shared = shared_] {
    std::lock_guard lock(shared->mu);
    return [shared, sections = shared->sections] {
      std::lock_guard lock(shared->mu);
      shared->sections = sections;
    };
  });
  fake.route("GET", "/v1/volumes/{volume_id}/status", statusRoute([shared = shared_](std::int64_t id, const json&) {
    json reply = readings();
    std::lock_guard lock(shared->mu);
    if (auto s = shared->sections.find(id); s != shared->sections.end())
      for (const auto& [name, value] : s->second.items()) {
        // An override works on whole sections and does not merge fields: {"dedup": null} removes
        // dedup, and {"sync": {"percent": 10}} leaves a sync that holds nothing but percent.
        // Sections not named keep the fixed reading.
        if (value.is_null())
          reply.erase(name);
        else
          reply[name] = value;
      }
    return reply;
  }));
}

// Replaces all earlier overrides of that volume, so sections set before and not named again return
// to the fixed readings. It applies from the next status request.
void VolumeStatusReplies::set(std::int64_t volumeId, json sections) {
  std::lock_guard lock(shared_->mu);
  shared_->sections[volumeId] = std::move(sections);
}

// Drops the overrides of all volumes; the route stays and answers with the plain readings.
void VolumeStatusReplies::reset() {
  std::lock_guard lock(shared_->mu);
  shared_->sections.clear();
}

}  // namespace vorn::fakes
