#include "cli/internal/sys/stdfds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::sys {
namespace {

// In a child: closes the descriptors of `closed` (bit n for descriptor n),
// opens the standard ones, then checks that each of 0, 1 and 2 is open, on
// /dev/null where it was closed and unchanged where it was not, and that the
// next descriptor opened is above them. The child's exit status is the
// first check that failed (0: none).
int runChild(unsigned closed) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct stat null {};
    if (::stat("/dev/null", &null) != 0) ::_exit(10);
    struct stat before[3] {};
    for (int fd = 0; fd <= 2; ++fd) {
      if (closed & (1u << fd)) {
        ::close(fd);
      } else if (::fstat(fd, &before[fd]) != 0) {
        ::_exit(11);
      }
    }
    openStandardDescriptors();
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat now {};
      if (::fstat(fd, &now) != 0) ::_exit(20 + fd);
      const struct stat& want = (closed & (1u << fd)) ? null : before[fd];
      if (now.st_dev != want.st_dev || now.st_ino != want.st_ino) ::_exit(30 + fd);
      int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
      if ((closed & (1u << fd)) && mode != (fd == 0 ? O_RDONLY : O_WRONLY)) ::_exit(40 + fd);
    }
    int next = ::open("/dev/null", O_RDONLY);
    ::_exit(next > 2 ? 0 : 50);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
  // Every combination of closed descriptors, none closed included.
  for (unsigned closed = 0; closed < 8; ++closed) EXPECT_EQ(runChild(closed), 0) << "closed set " << closed;
}

}  // namespace
}  // namespace vorn::sys
