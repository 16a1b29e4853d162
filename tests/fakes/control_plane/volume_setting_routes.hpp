// The per-volume settings and the appliance routes as the volume setting and
// appliance commands expect them of the service: compression, iSCSI, space
// reclaim and upload timing (GET shows, PUT changes and answers the new
// state), mount commands, removal and cleanup steps, disconnect and flush.
// The appliance record and deploy tokens are ApplianceReplies'.
//
//   FakeControlPlane fake;
//   fake.start();
//   addVolumeSettingRoutes(fake);
//
// Every route answers 404 for a volume the caller does not own. Replies are
// fixed records built from the volume and the request (the `os` asked for
// shows in every instruction text), so tests see what was sent.
#pragma once

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addVolumeSettingRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
