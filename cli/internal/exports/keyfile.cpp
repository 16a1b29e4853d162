#include "cli/internal/exports/keyfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "cli/internal/sys/path.hpp"

namespace vorn::exports {

sys::Result<std::string> ReadKeyFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return sys::fail(sys::errnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return sys::fail(sys::errnoError("stat " + path, e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return sys::fail(sys::errnoError("read " + path, EISDIR));
  }
  // Once open, reads wait for data: a pipe whose writer has not written yet
  // (--key <(...)) still delivers the key, and one without a writer reads
  // as its end at once.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sys::fail(sys::errnoError("read " + path, e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxKeyFileBytes) {
      ::close(fd);
      return sys::fail(fmt::format("{}: more than {} bytes; not a key file", path, kMaxKeyFileBytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

sys::Result<std::string> DefaultVolumeKeyPath(std::string_view configDir, std::string_view volume,
                                              const NameCheck& check) {
  if (!check) return sys::fail("no name check given for the volume name");
  if (auto st = check("volume", volume); !st) return std::unexpected(st.error());
  std::string file = fmt::format("vorn-{}.key", volume);
  return sys::joinPath({configDir, file});
}

}  // namespace vorn::exports
