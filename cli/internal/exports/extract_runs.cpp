#include "cli/internal/exports/extract_runs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#ifndef __APPLE__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/attr.h>
#else
#include <sys/statfs.h>
#endif

#include <string>
#include <vector>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/exports/random_name.hpp"
#include "cli/internal/text/hex.hpp"

namespace vorn::exports::extracting {

namespace {
// A record longer than this is none of ours: a tree of millions of folders
// writes a few tens of bytes each.
constexpr std::size_t kMaxRecordBytes = std::size_t{256} << 20;

bool isIdLetters(std::string_view s) { return isRandomLetters(s, kIdLetters); }

#ifndef __APPLE__
// The file system's UUID (Linux 6.5 and later); the system's headers may be older.
#ifdef FS_IOC_GETFSUUID
constexpr unsigned long kGetFsUuid = FS_IOC_GETFSUUID;
#else
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, char[17]);
#endif
#endif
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
std::string recordName(std::string_view run) { return fmt::format("{}{}{}", kTempPrefix, run, kRecordSuffix); }

Runs::Runs(int top, std::function<void(const std::string&)> say)
    : top_(::fcntl(top, F_DUPFD_CLOEXEC, 0)), say_(std::move(say)) {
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
  if (!own_) return;
  // Without a record a killed run's folders stay as the user's would.
  record_ = sys::Fd(::openat(top, recordName(id_).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (record_) ::fchmod(record_.get(), 0600);
}

std::string Runs::fsIdOf(int fd, dev_t dev) {
#ifdef __APPLE__
  struct VolumeUuid {
    std::uint32_t length;
    uuid_t uuid;
  } __attribute__((aligned(4), packed));
  VolumeUuid got{};
  struct attrlist ask {};
  ask.bitmapcount = ATTR_BIT_MAP_COUNT;
  ask.volattr = ATTR_VOL_INFO | ATTR_VOL_UUID;
  if (::fgetattrlist(fd, &ask, &got, sizeof got, 0) == 0 && got.length >= sizeof got) {
    unsigned char id[sizeof got.uuid];
    std::memcpy(id, &got.uuid, sizeof id);
    if (std::any_of(std::begin(id), std::end(id), [](unsigned char c) { return c != 0; }))
      return "u" + text::hexLower(id, sizeof id);
  }
  // (statfs's id here is the device number.)
#else
  struct {
    std::uint8_t len;
    std::uint8_t uuid[16];
  } got{};
  if (::ioctl(fd, kGetFsUuid, &got) == 0 && got.len > 0 && got.len <= sizeof got.uuid &&
      std::any_of(got.uuid, got.uuid + got.len, [](std::uint8_t c) { return c != 0; }))
    return "u" + text::hexLower(got.uuid, got.len);
  // ext4 and btrfs derive it from their UUID; xfs from the device number.
  struct statfs sf {};
  if (::fstatfs(fd, &sf) == 0) {
    unsigned char id[sizeof sf.f_fsid];
    std::memcpy(id, &sf.f_fsid, sizeof id);
    if (std::any_of(std::begin(id), std::end(id), [](unsigned char c) { return c != 0; }))
      return "f" + text::hexLower(id, sizeof id);
  }
#endif
  return fmt::format("d{}", static_cast<std::uint64_t>(dev));
}

std::optional<Runs::DirKey> Runs::keyOf(int fd, const struct stat& st, std::string fs) {
  DirKey k{std::move(fs), static_cast<std::uint64_t>(st.st_ino), true, 0, 0};
#ifdef __APPLE__
  (void)fd;
  k.bornSec = st.st_birthtimespec.tv_sec;
  k.bornNsec = st.st_birthtimespec.tv_nsec;
#else
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME | STATX_INO, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME) && sx.stx_ino == st.st_ino) {
    k.bornSec = sx.stx_btime.tv_sec;
    k.bornNsec = sx.stx_btime.tv_nsec;
  } else {
    // No birth (ext4 with small inodes keeps none): the inode's generation,
    // which changes each time the number is given to a new file.
    unsigned int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) return std::nullopt;
    k.born = false;
    k.bornSec = generation;
  }
#endif
  return k;
}

std::optional<Runs::DirKey> Runs::keyHere(int fd, const struct stat& st) const {
  std::string fs;
  {
    std::lock_guard lock(fsIdsMu_);
    auto it = fsIds_.find(st.st_dev);
    if (it == fsIds_.end()) it = fsIds_.emplace(st.st_dev, fsIdOf(fd, st.st_dev)).first;
    fs = it->second;
  }
  return keyOf(fd, st, std::move(fs));
}

std::string Runs::recordLine(char what, const DirKey& k) {
  return k.born ? fmt::format("{}{} {} {} {}\n", what, k.fs, k.ino, k.bornSec, k.bornNsec)
                : fmt::format("{}{} {} g{}\n", what, k.fs, k.ino, k.bornSec);
}

std::optional<std::pair<char, Runs::DirKey>> Runs::parseRecordLine(std::string_view line) {
  if (line.size() < 2 || (line[0] != '+' && line[0] != '-')) return std::nullopt;
  const char what = line[0];
  line.remove_prefix(1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::string fs(line.substr(0, space));
  const std::string rest(line.substr(space));
  // Older records: the device number alone, read as "d" and that number.
  if (fs[0] >= '0' && fs[0] <= '9') fs.insert(0, 1, 'd');
  const bool known = (fs[0] == 'u' || fs[0] == 'f' || fs[0] == 'd') && fs.size() > 1 &&
                     std::all_of(fs.begin() + 1, fs.end(), [&](char c) {
                       return (c >= '0' && c <= '9') || (fs[0] != 'd' && c >= 'a' && c <= 'f');
                     });
  if (!known) return std::nullopt;
  unsigned long long ino = 0, generation = 0;
  long long sec = 0, nsec = 0;
  int used = 0;
  // (A line with neither a birth nor a generation names no folder that can be told apart.)
  if (std::sscanf(rest.c_str(), " %llu %lld %lld%n", &ino, &sec, &nsec, &used) == 3 &&
      static_cast<std::size_t>(used) == rest.size())
    return std::pair{what, DirKey{std::move(fs), ino, true, sec, nsec}};
  used = 0;
  if (std::sscanf(rest.c_str(), " %llu g%llu%n", &ino, &generation, &used) == 2 &&
      static_cast<std::size_t>(used) == rest.size() && generation <= 0xffffffffULL)
    return std::pair{what, DirKey{std::move(fs), ino, false, static_cast<std::int64_t>(generation), 0}};
  return std::nullopt;
}

void Runs::note(char what, const DirKey& k) {
  if (!record_) return;
  const std::string line = recordLine(what, k);
  // One write of one short line: whole, or the record stops here.
  if (::write(record_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) record_ = sys::Fd();
}

void Runs::made(int fd, const struct stat& st) {
  auto k = keyHere(fd, st);
  if (!k || !record_) return;
  note('+', *k);
  if (record_) unfinished_.insert(*k);
}

void Runs::finished(int fd, const struct stat& st) {
  if (unfinished_.empty() && killedDirs_.empty()) return;
  auto k = keyHere(fd, st);
  if (!k) return;
  if (unfinished_.erase(*k) > 0) note('-', *k);
  // A killed run's folder, finished here: one fewer that its record holds.
  if (auto it = killedDir(*k, st.st_dev); it != killedDirs_.end()) {
    for (const auto& id : it->second) killedLeft_[id]--;
    killedDirs_.erase(it);
  }
}

bool Runs::leftUnfinished(int fd, const struct stat& st) const {
  if (killedDirs_.empty()) return false;
  auto k = keyHere(fd, st);
  return k && killedDir(*k, st.st_dev) != killedDirs_.end();
}

std::map<Runs::DirKey, std::vector<std::string>>::const_iterator Runs::killedDir(const DirKey& k, dev_t dev) const {
  if (auto it = killedDirs_.find(k); it != killedDirs_.end()) return it;
  DirKey byDevice = k;
  byDevice.fs = fmt::format("d{}", static_cast<std::uint64_t>(dev));
  return byDevice.fs == k.fs ? killedDirs_.end() : killedDirs_.find(byDevice);
}

bool Runs::readRecord(std::string_view id) {
  sys::Fd fd(::openat(top_.get(), recordName(id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  // Exactly what a run makes, or nothing is taken from it.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0600 || st.st_nlink != 1)
    return false;
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxRecordBytes) return false;
  }
  std::set<DirKey> dirs;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line the run did not finish writing
    if (auto line = parseRecordLine(std::string_view(text).substr(at, end - at))) {
      if (line->first == '+') dirs.insert(std::move(line->second));
      else dirs.erase(line->second);
    }
    at = end + 1;
  }
  const std::string run(id);
  killedLeft_[run] = dirs.size();
  for (const auto& k : dirs) killedDirs_[k].push_back(run);
  return true;
}

void Runs::release(bool walkedAll) {
  // A killed run's record, and its lock file, go once every temporary of
  // it was met and every folder it left was finished; else they stay for
  // the next run (one of another volume finishes none of them).
  for (auto& [id, asked] : over_) {
    if (!asked.lock) continue;
    if (walkedAll && killedLeft_[id] == 0) {
      removeRecord(id);
      removeIfSame(lockName(id), asked.lock.get());
    } else if (say_ && killedLeft_[id] > 0) {
      say_(fmt::format("{}/{}: stays: {} of the folders that run made were not met by this one (a run of another "
                       "volume, or one that did not walk the whole tree); a run of that volume into this folder finishes them",
                       topPath_, recordName(id), killedLeft_[id]));
    }
  }
  over_.clear();
  // A run that is killed, or stopped before it finished its folders, leaves
  // its record (and its lock file) behind.
  if (own_ && unfinished_.empty()) {
    if (record_) removeRecord(id_);
    removeIfSame(lockName(id_), own_.get());
  }
  record_ = sys::Fd();
  own_ = sys::Fd();
}

void Runs::removeRecord(std::string_view id) const {
  // Only a file that is what a run makes.
  const std::string name = recordName(id);
  struct stat st {};
  if (::fstatat(top_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == ::geteuid() && st.st_nlink == 1)
    ::unlinkat(top_.get(), name.c_str(), 0);
}

std::string Runs::tempName() const { return fmt::format("{}{}-{}", kTempPrefix, id_, randomLetters(kIdLetters)); }

void Runs::removeStale(int dirfd, const std::string& path, bool isTop) {
  if (isTop) topPath_ = path;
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
  else if (readRecord(id) && say_)
    say_(fmt::format("{}/{}: the record of a run into this folder that did not finish (killed or stopped); this run "
                     "finishes the folders it left that this run meets",
                     topPath_, recordName(id)));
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
