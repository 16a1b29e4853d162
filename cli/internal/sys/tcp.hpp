// TCP reachability: whether a host answers on a port, waiting for it to come up.
#pragma once

#include <chrono>
#include <string>

#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::sys {

// Dials host:port over TCP (2 s each) until it answers or `limit` passes,
// `interval` apart. The last dial error, or the context's.
Status waitForPort(const Context& ctx, const std::string& host, const std::string& port,
                   std::chrono::milliseconds limit, std::chrono::milliseconds interval = std::chrono::seconds(2));

}  // namespace vorn::sys
