#include "cli/internal/sys/stdfds.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vorn::sys {

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, as the ones below it are open.
    int got = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (got < 0) return;
    if (got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

}  // namespace vorn::sys
