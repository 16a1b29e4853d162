// The actions on one volume, on the volume chosen: the card's buttons and a
// row's menu run them alike, each on the target taken when the user chose
// it (the card's volume when its button is pressed, the row's when its menu
// opened), never on what the card shows by the time they run.
#pragma once

#include <QString>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "cli/internal/limits/calls.hpp"

namespace vornvale {

// How long a call that stops and removes an appliance is waited for: as long
// as the agent may take (the appliance's time to stop, then the removal).
inline constexpr double kRemoveWait = static_cast<double>(vorn::limits::kApplianceRemoveWait.count());

void startVolume(AppState& st, const Chosen& chosen);
void mountVolume(AppState& st, const Chosen& chosen);
void unmountVolume(AppState& st, const Chosen& chosen);
void showVolumeInFinder(AppState& st, const Chosen& chosen);
// Asks the new size from the size the user saw; sends the way the user
// means (grow or shrink) and that size, so that the agent refuses when the
// volume was resized meanwhile.
void resizeVolume(AppState& st, const Chosen& chosen);
void openInTimeTravel(AppState& st, const Chosen& chosen);
void removeVolume(AppState& st, const Chosen& chosen);

// The parameters of `volumes.resize` from a size seen to the size wanted.
Json resizeParams(std::int64_t id, std::int64_t seenBytes, std::int64_t wantedBytes);

}  // namespace vornvale
