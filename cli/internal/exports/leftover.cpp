/*
 * Decides from an open descriptor, not from a name, whether a leftover may be removed, and words
 * the notice for one that stays.
 */
#include "cli/internal/exports/leftover.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vorn::exports {

Leftover judgeLeftover(int fd, bool mustBeEmpty) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return Leftover::NotOurs;
  // The mask 07777 takes in the set-id and sticky bits, so mode 04600 is refused too.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 ||
      (mustBeEmpty && st.st_size != 0))
    return Leftover::NotOurs;
  int rc;
  // LOCK_NB makes a held lock fail at once; only an interrupted call is repeated.
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return Leftover::Ours;
  // A file system without locks tells nothing of who holds it.
  return errno == EWOULDBLOCK ? Leftover::InUse : Leftover::NotOurs;
}

std::string leftAlone(const std::string& path, Leftover why) {
  return fmt::format("{}: named like what vorn leaves behind, but {}; left as it is", path,
                     why == Leftover::InUse ? "in use by another run" : "not made by it (or not known to be)");
}

}  // namespace vorn::exports
