// The writers of the profiles file: the lock they share, where a write goes,
// Update, Save and Remove.
#include "cli/internal/config/update.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/duration.hpp"

namespace vorn::config {

std::string LockPath() { return sys::joinPath({Dir(), "config.lock"}); }

namespace {

std::mutex gWaitMu;
LockWait gWait;

LockWait currentWait() {
  std::lock_guard lock(gWaitMu);
  return gWait;
}

void sayWaiting(const LockWait& w, std::string_view text) {
  if (w.say) {
    w.say(text);
    return;
  }
  std::string line(text);
  line += '\n';
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The writers' lock, held for as long as the descriptor is open (also when
// the process dies). The lock file stays: removing it would let two writers
// hold locks on two different files. Without `makeDir`, a missing folder
// gives an invalid descriptor and no error (there is no file to guard).
// Another holder is waited for as LockWait says, never for ever.
sys::Result<sys::Fd> lockWriters(bool makeDir) {
  if (makeDir)
    if (auto d = sys::ensurePrivateDir(Dir()); !d) return sys::fail(d.error());
  const std::string p = LockPath();
  sys::Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd) {
    if (!makeDir && errno == ENOENT) return sys::Fd{};
    return sys::fail(sys::errnoError("open " + p, errno));
  }
  const LockWait w = currentWait();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool told = false;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sys::fail(sys::errnoError("lock " + p, errno));
    const auto waited = Clock::now() - start;
    if (waited >= w.limit)
      return sys::fail(fmt::format("gave up after {} waiting for {}: another process holds it; the profiles file "
                                   "was not changed",
                                   text::formatDuration(w.limit), p));
    if (!told && waited >= w.notice) {
      sayWaiting(w, fmt::format("waiting for {}: another process is changing the profiles file", p));
      told = true;
    }
    // Short pauses first (writers hold the lock for milliseconds), then a
    // steady poll that never oversleeps the limit.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, w.limit - waited));
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

// Where a write of the file goes: Path(), or, when Path() is a symbolic
// link, the file it leads to, so that the link stays. The link must be ours
// and lead (through any number of links) to a regular file of ours; any other
// link is refused. A missing file is written at Path().
sys::Result<std::string> writeTarget() {
  const std::string p = Path();
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return p;
    return sys::fail(sys::errnoError("stat " + p, errno));
  }
  if (!S_ISLNK(st.st_mode)) return p;
  auto refuse = [&p](std::string_view why) {
    return sys::fail(fmt::format("refusing to write {}: it is a symbolic link {}; nothing was changed", p, why));
  };
  const uid_t me = ::geteuid();
  if (st.st_uid != me) return refuse("of another user");
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) {
    if (errno == ENOENT) return refuse("to a file that does not exist");
    return sys::fail(sys::errnoError("resolve " + p, errno));
  }
  const std::string target = real.get();
  struct stat ts {};
  if (::stat(target.c_str(), &ts) != 0) return sys::fail(sys::errnoError("stat " + target, errno));
  if (!S_ISREG(ts.st_mode)) return refuse(fmt::format("to {}, which is not a regular file", target));
  if (ts.st_uid != me) return refuse(fmt::format("to {}, which belongs to another user", target));
  return target;
}

sys::Status writeFile(const File& f) {
  auto target = writeTarget();
  if (!target) return sys::fail(target.error());
  return sys::writeFileAtomic(*target, Encode(f), 0600);
}

}  // namespace

LockWait setLockWait(LockWait w) {
  std::lock_guard lock(gWaitMu);
  return std::exchange(gWait, std::move(w));
}

sys::Result<File> Update(const std::function<sys::Status(File&)>& change) {
  auto lock = lockWriters(true);
  if (!lock) return sys::fail(lock.error());
  auto after = Load();
  if (!after) return after;
  if (auto st = change(*after); !st) return sys::fail(st.error());
  if (auto st = writeFile(*after); !st) return sys::fail(st.error());
  return after;
}

sys::Status Save(const File& f) {
  auto lock = lockWriters(true);
  if (!lock) return sys::fail(lock.error());
  return writeFile(f);
}

sys::Status Remove() {
  auto lock = lockWriters(false);
  if (!lock) return sys::fail(lock.error());
  // A symbolic link goes, not the file it leads to (which is not ours to remove).
  const std::string p = Path();
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sys::fail(sys::errnoError("remove " + p, errno));
  return {};
}

}  // namespace vorn::config
