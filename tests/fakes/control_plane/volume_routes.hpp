// The caller's volumes (part of the built-in routes, addVolumeRoutes): GET and
// POST /v1/volumes (a name not yet taken and a positive size), GET
// /v1/volumes/{volume_id}/status (the record alone, under "volume"), DELETE
// (the volume becomes a deleted one; ?storage_gone=1 marks its storage gone),
// the deleted volumes (list, restore under a free name, purge of the data or
// of the records only), rediscovery (nothing new) and POST .../grow and
// .../shrink (a larger, or smaller, size_bytes).
//
// Status replies for the volume commands: GET /v1/volumes/{volume_id}/status
// answers every live volume with its record and a reading of each section
// that the status display shows (appliance, upload, reclaim, write-back,
// offline buffer and disk, errors, storage, resize, measurement).
//
//   FakeControlPlane fake;
//   fake.start();
//   VolumeStatusReplies status(fake);             // replaces the built-in status route
//   status.set(id, {{"resize", nullptr}});        // this volume: no resize section
//   status.set(id, {{"sync", {{"percent", 40}}}});  // this volume: only this sync reading
//
// The object must outlive the fake's serving (the route shares its state).
//
// A sandbox's status (addSandboxStatusRoute, what fake-control-plane
// --sandbox and scripts/demo serve): each volume's reply follows its own
// state, measured as it is asked for (sandboxStatus).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addVolumeRoutes(FakeControlPlane& fake);

// One volume's status as a sandbox measures it at `now`, from its record.
// Until an appliance is deployed for it (the record has no appliance
// container) no appliance reports and nothing is written or uploaded; once
// one is, the appliance named after its container is connected and online,
// and the volume holds 1/32 of its size, compressed to half in the store and
// all of it uploaded. The figures agree wherever two sections carry one:
// sync.pending_bytes and appliance.pending_bytes, sync.percent and
// offsite.percent, usage.used_bytes, sync.local.FS_USED_BYTES (not for
// iSCSI, whose filesystem is on the computer that mounts it) and
// upload_compression.logical_bytes, offsite.stored_bytes and
// composition.data_bytes.
json sandboxStatus(const json& volume, std::chrono::system_clock::time_point now);

// GET /v1/volumes/{volume_id}/status answered with sandboxStatus, replacing
// the built-in route.
void addSandboxStatusRoute(FakeControlPlane& fake);

class VolumeStatusReplies {
 public:
  explicit VolumeStatusReplies(FakeControlPlane& fake);

  // The sections every volume reports unless set() says otherwise.
  static json readings();

  // Sections of one volume's reply, each replacing the default section of
  // that name (a null section removes it). Later calls replace earlier ones.
  void set(std::int64_t volumeId, json sections);
  // Back to the default readings for every volume.
  void reset();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn::fakes
