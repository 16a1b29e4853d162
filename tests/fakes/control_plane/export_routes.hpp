// The price of a copy of a volume: GET /v1/volumes/{volume_id}/export/media
// (?region=US|EU|other) answers the retrieval charge of a link copy (the
// first kFreeExportBytes are free, then $0.02 per GB) and the media that
// hold the volume, each with its price. Live and deleted volumes alike.
// Part of the built-in routes.
#pragma once

#include <cstdint>

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

inline constexpr std::int64_t kFreeExportBytes = 100'000'000'000;

void addExportRoutes(FakeControlPlane& fake);

}  // namespace vorn::fakes
