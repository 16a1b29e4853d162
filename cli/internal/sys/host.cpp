/*
 * Reads the host name into a zeroed buffer, whose last byte stays null, and keeps what precedes
 * the first dot.
 */
#include "cli/internal/sys/host.hpp"

#include <unistd.h>

#include <climits>
#include <string_view>

namespace vorn::sys {

std::string shortHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  const std::string_view name(buf);
  return std::string(name.substr(0, name.find('.')));
}

}  // namespace vorn::sys
