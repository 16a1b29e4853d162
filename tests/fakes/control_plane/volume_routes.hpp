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
#pragma once

#include <cstdint>
#include <memory>

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addVolumeRoutes(FakeControlPlane& fake);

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
