#include "cli/internal/exports/keyfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/keyfile.hpp"

namespace vorn::exports {

sys::Result<std::string> ReadKeyFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return sys::fail(sys::errnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return sys::fail(sys::errnoError("read " + path, EISDIR));
  // Once open, reads wait for data: a pipe whose writer has not written yet
  // (--key <(...)) still delivers the key, and one without a writer reads
  // as its end at once.
  if (int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::fail(sys::errnoError("read " + path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxKeyFileBytes)
      return sys::fail(fmt::format("{}: more than {} bytes; not a key file", path, kMaxKeyFileBytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

sys::Result<std::string> DefaultVolumeKeyPath(std::string_view configDir, std::string_view volume,
                                              const NameCheck& check) {
  if (!check) return sys::fail("no name check given for the volume name");
  if (auto st = check("volume", volume); !st) return std::unexpected(st.error());
  std::string file = text::volumeKeyFileName(volume);
  return sys::joinPath({configDir, file});
}

}  // namespace vorn::exports
