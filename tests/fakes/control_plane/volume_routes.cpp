#include "tests/fakes/control_plane/volume_routes.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace vorn::fakes {

struct VolumeStatusReplies::Shared {
  std::mutex mu;
  std::map<std::int64_t, json> sections;  // by volume id
};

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
  fake.route("GET", "/v1/volumes/{volume_id}/status", [shared = shared_](FakeControlPlane::Call& c) {
    auto id = c.idParam("volume_id");
    auto it = c.state.volumes.find(id);
    if (it == c.state.volumes.end() || !c.owns(it->second))
      return FakeControlPlane::Reply::error(404, "volume not found");
    json reply = readings();
    {
      std::lock_guard lock(shared->mu);
      if (auto s = shared->sections.find(id); s != shared->sections.end())
        for (const auto& [name, value] : s->second.items()) {
          if (value.is_null())
            reply.erase(name);
          else
            reply[name] = value;
        }
    }
    reply["volume"] = it->second;
    return FakeControlPlane::Reply::ok(std::move(reply));
  });
}

void VolumeStatusReplies::set(std::int64_t volumeId, json sections) {
  std::lock_guard lock(shared_->mu);
  shared_->sections[volumeId] = std::move(sections);
}

void VolumeStatusReplies::reset() {
  std::lock_guard lock(shared_->mu);
  shared_->sections.clear();
}

}  // namespace vorn::fakes
