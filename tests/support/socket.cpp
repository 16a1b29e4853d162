#include "tests/support/socket.hpp"

#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace vorn::testsupport {

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace vorn::testsupport
