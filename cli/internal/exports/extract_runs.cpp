#include "cli/internal/exports/extract_runs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/exports/random_name.hpp"

namespace vorn::exports::extracting {

namespace {
bool isIdLetters(std::string_view s) { return isRandomLetters(s, kIdLetters); }
}  // namespace

std::string_view tempRun(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 2 * kIdLetters + 1 || !name.starts_with(kTempPrefix)) return {};
  name.remove_prefix(kTempPrefix.size());
  if (name[kIdLetters] != '-' || !isIdLetters(name.substr(0, kIdLetters)) || !isIdLetters(name.substr(kIdLetters + 1)))
    return {};
  return name.substr(0, kIdLetters);
}

std::string_view lockRun(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kIdLetters + kLockSuffix.size() || !name.starts_with(kTempPrefix) ||
      !name.ends_with(kLockSuffix))
    return {};
  name = name.substr(kTempPrefix.size(), kIdLetters);
  return isIdLetters(name) ? name : std::string_view{};
}

std::string lockName(std::string_view run) { return fmt::format("{}{}{}", kTempPrefix, run, kLockSuffix); }

Runs::Runs(int top) : top_(::fcntl(top, F_DUPFD_CLOEXEC, 0)) {
  for (int tries = 0; tries < 16 && !own_; tries++) {
    id_ = randomLetters(kIdLetters);
    const std::string name = lockName(id_);
    sys::Fd fd(::openat(top, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return;
    }
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Another run took the fresh file for a killed one's before it was
    // locked, and holds it until that run ends: then a new one.
    if (rc != 0 && errno == EWOULDBLOCK) continue;
    if (rc != 0) {  // a folder without locks: as without a lock file
      ::unlinkat(top, name.c_str(), 0);
      return;
    }
    // Exactly what the next run takes for a run's lock once it is free,
    // whatever the file-creation mask.
    ::fchmod(fd.get(), 0600);
    // Or it removed it meanwhile: then a new one too.
    struct stat mine {}, now {};
    if (::fstat(fd.get(), &mine) == 0 && ::fstatat(top, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == now.st_dev && mine.st_ino == now.st_ino)
      own_ = std::move(fd);
  }
}

void Runs::release(bool walkedAll) {
  if (walkedAll)
    for (auto& [id, asked] : over_)
      if (asked.lock) removeIfSame(lockName(id), asked.lock.get());
  over_.clear();
  if (own_) removeIfSame(lockName(id_), own_.get());
  own_ = sys::Fd();
}

std::string Runs::tempName() const { return fmt::format("{}{}-{}", kTempPrefix, id_, randomLetters(kIdLetters)); }

void Runs::removeStale(int dirfd, const std::string& path, bool isTop) {
  DIR* list = ::fdopendir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!list) return;
  ::rewinddir(list);
  auto leave = [&](std::string_view name, Leftover why) {
    leftAlone_.push_back(exports::leftAlone(fmt::format("{}/{}", path, name), why));
  };
  while (dirent* e = ::readdir(list)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    if (auto run = lockRun(name); !run.empty()) {
      if (isTop && run != id_)
        if (auto v = over(run); v != Leftover::Ours) leave(name, v);
      continue;
    }
    const auto run = tempRun(name);
    if (run.empty() || run == id_) continue;
    if (auto v = over(run); v != Leftover::Ours) {
      leave(name, v);
      continue;
    }
    // What a run makes: a file of this user's with one link, or a symlink.
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != ::geteuid() || !(S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1))) {
      leave(name, Leftover::NotOurs);
      continue;
    }
    ::unlinkat(dirfd, e->d_name, 0);
  }
  ::closedir(list);
}

Leftover Runs::over(std::string_view id) {
  const std::string key(id);
  if (auto it = over_.find(key); it != over_.end()) return it->second.verdict;
  Asked asked;
  asked.lock = sys::Fd(::openat(top_.get(), lockName(id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  asked.verdict = judgeLeftover(asked.lock.get(), true);
  if (asked.verdict != Leftover::Ours) asked.lock = sys::Fd();
  // A run found alive (or unknown) stays so for this run: it is asked once.
  return over_.emplace(key, std::move(asked)).first->second.verdict;
}

void Runs::removeIfSame(const std::string& name, int fd) const {
  struct stat held {}, now {};
  if (::fstat(fd, &held) == 0 && ::fstatat(top_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == now.st_dev && held.st_ino == now.st_ino)
    ::unlinkat(top_.get(), name.c_str(), 0);
}

}  // namespace vorn::exports::extracting
