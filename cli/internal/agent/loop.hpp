// The background loop's periods (Agent::Background is declared in agent.hpp).
#pragma once

#include <chrono>

namespace vorn::agent {

// How often subscribers get volumes.changed, vm.changed and mount.changed.
inline constexpr std::chrono::milliseconds kTickPeriod = std::chrono::seconds(20);
// How often the desktop token is looked at (also once at start).
inline constexpr std::chrono::milliseconds kRenewPeriod = std::chrono::hours(6);

}  // namespace vorn::agent
