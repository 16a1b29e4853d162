#include "cli/internal/agent/hostpaths.hpp"

#include "cli/internal/sys/path.hpp"

namespace vorn::agent {

std::string systemPath(std::string_view absolute) {
  std::string root = sys::envOr("VORNVALE_SYSTEM_ROOT");
  if (root.empty()) return std::string(absolute);
  return sys::joinPath({root, absolute});
}

}  // namespace vorn::agent
