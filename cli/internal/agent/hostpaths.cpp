/*
 * Forwards to sys::systemPath, giving the agent's code its own name for it.
 */
#include "cli/internal/agent/hostpaths.hpp"

#include "cli/internal/sys/path.hpp"

namespace vorn::agent {

std::string systemPath(std::string_view absolute) { return sys::systemPath(absolute); }

}  // namespace vorn::agent
