/*
 * Replaces the installed program with a new one, and answers questions about where it lives and
 * what else is on PATH. Replace clears out old copies, writes the new bytes to a locked file in
 * the same folder, lets the given check judge it and renames it over the executable. While that
 * goes on, gPending tells the signal handler which file to remove; pendingCopy sets and clears it.
 * CheckCandidate judges a program by running it, and the remaining functions only inspect paths,
 * apart from the short-lived probe file of CheckWritable.
 */
#include "cli/internal/update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/sys/env.hpp"
#include "cli/internal/sys/folder.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/process.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/update/version.hpp"

namespace vorn::update {
namespace {

using sys::fail;


}  // namespace

sys::Status CheckCandidate(const std::string& program, std::string_view version) {
  auto r = sys::run(sys::Context{}.withTimeout(std::chrono::seconds(60)),
                    {.argv = {program, "version", "-o", "json"}});
  auto refuse = [&](std::string why) {
    return fail(fmt::format("the downloaded vorn {}; not installing it", why));
  };
  if (!r) return refuse("cannot be run: " + r.error().text());
  if (!r->ok()) return refuse(fmt::format("does not tell its version ({})", r->status()));
  std::string reported;
  // Output that is not JSON, not an object or without a text "version" leaves reported empty, and
  // all of these end in the same refusal.
  if (auto j = text::parseJSON(r->out); j && j->is_object())
    if (auto it = j->find("version"); it != j->end() && it->is_string()) reported = it->get<std::string>();
  if (reported.empty()) return refuse("does not tell its version");
  auto got = ParseVersion(reported);
  auto want = ParseVersion(version);
  // Versions are compared by value when both parse; if either does not, the trimmed texts have to
  // be identical.
  bool same = got && want ? got->Compare(*want) == 0 : text::trimSpace(reported) == text::trimSpace(version);
  if (!same)
    return refuse(fmt::format("is version {}, not {} as the release index says", text::quote(reported),
                              text::quote(version)));
  return {};
}

namespace {

// The program copy of the Replace in progress: SIGINT or SIGTERM removes it
// before the run ends as the signal asks. A handler may only unlink, so the
// path waits in a fixed buffer.
char gPending[PATH_MAX];

// The default action has to be restored before raise, or the handler would be entered again
// instead of ending the process. unlink, signal and raise are all allowed inside a signal handler.
extern "C" void removePendingAndRaise(int sig) {
  if (gPending[0]) ::unlink(gPending);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Registers one file for removal by signal for as long as the object lives. gPending and the
// signal actions belong to the whole process, so two of these must not be alive at once.
class pendingCopy {
 public:
  explicit pendingCopy(const std::string& path) {
    // A path that does not fit leaves the object unarmed: no handler is installed and the
    // destructor does nothing.
    if (path.size() >= sizeof gPending) return;
    // The path, with its terminating zero, is in place before a handler is installed, so the
    // handler cannot see half of it.
    std::memcpy(gPending, path.c_str(), path.size() + 1);
    struct sigaction sa {};
    sa.sa_handler = removePendingAndRaise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); i++) {
      ::sigaction(kSignals[i], nullptr, &saved_[i]);
      // A signal the program was started to ignore stays ignored.
      if (saved_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
    }
    armed_ = true;
  }
  ~pendingCopy() {
    if (!armed_) return;
    // The earlier actions come back before the buffer is cleared. Emptying the first byte is
    // enough, as that is what the handler tests.
    for (std::size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], &saved_[i], nullptr);
    gPending[0] = 0;
  }
  pendingCopy(const pendingCopy&) = delete;
  pendingCopy& operator=(const pendingCopy&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  struct sigaction saved_[std::size(kSignals)] {};
  bool armed_ = false;
};

constexpr std::string_view kCopyPrefix = ".vorn.new.";

// Removes the program copies earlier runs left in `dir` when they were
// killed: each that no live run holds locked, and each older than an hour
// whoever holds it. Nothing is reported; a copy that cannot be removed stays.
void removeStaleCopies(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const auto now = std::time(nullptr);
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kCopyPrefix) || name.size() == kCopyPrefix.size()) continue;
    const std::string path = dir + "/" + std::string(name);
    // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from
    // waiting on a named pipe.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held {}, now_at {};
    // A lock that is granted at once shows that no other run holds the file. Only when it is
    // refused does age decide, counted from the last modification: 3600 seconds or less keeps the
    // copy.
    bool stale = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                 (::flock(fd, LOCK_EX | LOCK_NB) == 0 || now - held.st_mtime > 3600);
    // Still the file that was looked at, not one another run made since.
    if (stale && ::lstat(path.c_str(), &now_at) == 0 && now_at.st_dev == held.st_dev && now_at.st_ino == held.st_ino)
      ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace

sys::Status Replace(const std::string& exe, std::string_view data,
                    const std::function<sys::Status(const std::string& candidate)>& check) {
  std::string dir = sys::parentDir(exe);
  removeStaleCopies(dir);
  auto cannotWrite = [&](int err) {
    return fail(sys::errnoError(
        fmt::format("cannot write into {} (try with sudo, or see `vorn update --help` for the package-manager path)", dir),
        err));
  };
  // A file of this run's own: another update running at the same time
  // writes its own, and whichever renames last wins, whole. It is held
  // locked (a read-only descriptor, so that it can still be run) while this
  // run lives, which tells a later run's clean-up that it is not stale.
  std::string tmp;
  int fd = -1, lock = -1;
  for (int attempt = 0;; attempt++) {
    // mkostemp overwrites the X's in place, so each attempt needs a fresh template. Being in exe's
    // own folder keeps the final rename within one file system.
    tmp = dir + "/" + std::string(kCopyPrefix) + "XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return cannotWrite(errno);
    lock = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat mine {}, there {};
    // Without LOCK_NB this waits for a clean-up that holds the lock for a moment. Comparing device
    // and inode then tells whether the name still leads to the file just made.
    if (lock >= 0 && ::flock(lock, LOCK_EX) == 0 && ::fstat(fd, &mine) == 0 && ::lstat(tmp.c_str(), &there) == 0 &&
        mine.st_ino == there.st_ino && mine.st_dev == there.st_dev)
      break;
    // Another run's clean-up took it between its making and its locking.
    int err = lock < 0 ? errno : ENOENT;
    ::close(fd);
    if (lock >= 0) ::close(lock);
    // Attempts count from 0, so the fourth failure is the last.
    if (attempt == 3) return cannotWrite(err);
  }
  // Lives until Replace returns, covering the writing, the check and the rename. After the rename
  // the temporary name is gone, so a late signal does not touch the new program.
  pendingCopy pending(tmp);
  // Takes the error as a value because close and unlink may overwrite errno before the message is
  // built.
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    ::close(lock);
    return cannotWrite(err);
  };
  std::size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered, so off moves on by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // mkostemp makes the file with mode 0600, and fchmod is not subject to the umask. fsync comes
  // before the rename so that a crash does not leave exe's name on contents that never reached the
  // disk.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) return give_up(errno);
  ::close(fd);
  // The writing descriptor has to be closed by now: Linux refuses to execute a file that is open
  // for writing. The lock's read-only descriptor does not get in the way.
  if (check) {
    if (auto st = check(tmp); !st) {
      ::unlink(tmp.c_str());
      ::close(lock);
      return st;
    }
  }
  // rename swaps the name in one step, so exe leads to either the old program or the complete new
  // one. A process already running the old one keeps it.
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ::close(lock);
    return fail(sys::errnoError(fmt::format("cannot replace {} (try with sudo)", exe), err));
  }
  ::close(lock);
  return {};
}

std::string InstalledPath(std::string linkText) {
  constexpr std::string_view deleted = " (deleted)";
  struct stat st;
  // The suffix is cut only when nothing exists under the full text, so a file really named "vorn
  // (deleted)" keeps its name.
  if (linkText.ends_with(deleted) && ::lstat(linkText.c_str(), &st) != 0)
    linkText.resize(linkText.size() - deleted.size());
  return linkText;
}

sys::Result<std::string> ExePath() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  // With a size of 0 this call only reports the size needed, terminating zero included; the strlen
  // below trims the string to the path itself.
  _NSGetExecutablePath(nullptr, &size);
  path.resize(size);
  if (_NSGetExecutablePath(path.data(), &size) != 0) return fail("cannot find the running executable");
  path.resize(std::strlen(path.c_str()));
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(sys::errnoError("readlink /proc/self/exe", errno));
  // readlink adds no terminating zero, so the string is built from the returned length.
  path = InstalledPath(std::string(buf, static_cast<std::size_t>(n)));
#endif
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return std::string(resolved);
  return path;
}

std::string DetectChannel(const std::string& exe) {
  // Only the path's text is examined, so exe should have its links resolved, as ExePath tries to
  // do: Homebrew's bin entry is a link into the Cellar.
  if (exe.find("/Vornvale.app/Contents/") != std::string::npos) return "Vornvale app";
  if (exe.find("/Cellar/vorn/") != std::string::npos || exe.find("/homebrew/Cellar/") != std::string::npos)
    return "homebrew";
  return "standalone";
}

sys::Status CheckWritable(const std::string& exe) {
  std::string dir = sys::parentDir(exe);
  std::string probe = dir + "/.vorn.probe";
  // Replace creates and renames files, which takes write permission on the folder, not on exe, so
  // the folder is probed. O_EXCL refuses a file already there, so the unlink below removes only
  // what this call made.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    if (err == EACCES || err == EPERM)
      return fail(fmt::format("cannot replace {}: {} is not writable by you (run: sudo vorn update)", exe, dir));
    return fail(fmt::format("cannot replace {}: {}", exe, sys::errnoError("open " + probe, err).text()));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::vector<std::string> OthersOnPath(const std::string& exe) {
  std::vector<std::string> out;
  // Starting with exe keeps the running program out of the result, provided exe is the resolved
  // path that realpath gives below.
  std::set<std::string> seen{exe};
  const auto path = sys::getEnv("PATH");
  if (!path) return out;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    // For the last entry colon is npos, and substr then takes all that is left. Empty entries are
    // skipped.
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      std::string candidate = std::string(entry) + "/vorn";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        char resolved[PATH_MAX];
        std::string real = ::realpath(candidate.c_str(), resolved) ? std::string(resolved) : candidate;
        // Two entries that resolve to the same file are listed once, at the place of the first.
        if (seen.insert(real).second) out.push_back(real);
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace vorn::update
