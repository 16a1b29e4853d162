#include "cli/internal/exports/prepare.hpp"
#include "cli/internal/text/sha256.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/exports/decode.hpp"
#include "cli/internal/exports/random_name.hpp"
#include "cli/internal/exports/readme.hpp"
#include "cli/internal/exports/seal.hpp"
#include "cli/internal/zip/writer.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/folder.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::exports {

namespace {

constexpr std::string_view kControlManifest = ".vorn-control/manifest.json";
constexpr std::string_view kControlKeycheck = ".vorn-control/keycheck.json";

struct planned {
  Object obj;
  std::uint32_t block = 0;
  std::int64_t size = 0;
};

struct fetched {
  std::string data;
  std::string contentEncoding, hmac, etag;
  std::int64_t fileSize = 0;
  int blockSize = 0;
};

template <class T>
T parseDecimal(const std::string& s) {
  T v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string metaOf(const GetResult& g, const std::string& name) {
  auto it = g.Meta.find(name);
  return it == g.Meta.end() ? "" : it->second;
}

bool hasEncryptLayer(std::string_view contentEncoding) {
  for (const auto& l : layers(contentEncoding))
    if (text::asciiLower(l).starts_with("encrypt-")) return true;
  return false;
}

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A part is written under a name of its own beside its final name
// (partialName: "<name>.partial-" and 12 letters), held locked while it is
// written, and takes the final name only once it is whole and on disk: a run
// that is killed leaves no part under a final name, and the next run knows
// a leftover of ours (its name, and no lock on it) from a part being written.

// Locks the partial at `path`, open as fd, and checks it is still there
// under that name (a run clearing leftovers may have taken it for one in the
// moment before): false when it is gone, and another name is to be tried.
sys::Result<bool> lockFresh(int fd, const std::string& path) {
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return sys::fail(sys::errnoError("lock " + path, errno));
  struct stat mine {}, now {};
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
         mine.st_ino == now.st_ino;
}

class dirPartWriter final : public partWriter {
 public:
  dirPartWriter(std::string dir, std::string partial, sys::Fd lock, bool isPrivate)
      : dir_(std::move(dir)), partial_(std::move(partial)), lock_(std::move(lock)), private_(isPrivate) {}
  // What was written stays, under the partial name; the next run removes it.
  void Abort() override { lock_.reset(); }
  // Every file and folder of the part on disk, then the part under its
  // final name (a folder that is empty is taken over, any other refused),
  // and that name on disk, before it is reported written.
  sys::Status Close() override {
    if (auto st = sys::syncWritten(partial_); !st) return st;
    if (auto st = sys::renameIntoPlace(partial_, dir_); !st) return st;
    lock_.reset();
    return {};
  }
  bool AnyOrder() const override { return true; }
  sys::Status Put(std::string_view name, std::string_view data) override {
    const std::string path = partial_ + "/" + std::string(name);
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    const sys::WriteModes modes = sys::writeModes(private_);
    sys::Fd fd(::open(path.c_str(), flags, modes.file));
    // A member's folder is made by the first member that goes into it.
    if (!fd && errno == ENOENT) {
      if (auto s = sys::makeDirs(std::filesystem::path(path).parent_path().string(), modes.dir); !s)
        return sys::fail(s.error());
      fd = sys::Fd(::open(path.c_str(), flags, modes.file));
    }
    if (!fd) return sys::fail(sys::errnoError(fmt::format("open {}", path), errno));
    if (auto s = sys::writeAll(fd.get(), data); !s) return sys::fail(s.error().wrap(path));
    if (::close(fd.release()) != 0) return sys::fail(sys::errnoError(fmt::format("close {}", path), errno));
    return {};
  }

 private:
  std::string dir_;
  std::string partial_;
  sys::Fd lock_;  // the partial folder, locked until it takes its final name
  bool private_;
};

class zipPartWriter final : public partWriter {
 public:
  zipPartWriter(std::string path, std::string partial, sys::Fd fd)
      : path_(std::move(path)),
        partial_(std::move(partial)),
        fd_(std::move(fd)),
        zip_(fd_.get(), std::chrono::system_clock::now()) {}
  void Abort() override {
    ::unlink(partial_.c_str());  // still locked: no one else takes it meanwhile
    fd_.reset();
  }
  // The archive finished and on disk, then under its final name (never over
  // anything there) and that name on disk, before it is reported written.
  sys::Status Close() override {
    auto st = zip_.finish();
    if (st && ::fsync(fd_.get()) != 0) st = sys::fail(sys::errnoError(fmt::format("sync {}", partial_), errno));
    if (!st) return sys::fail(st.error().wrap(path_));
    if (auto placed = sys::placeNew(partial_, path_); !placed) return placed;
    if (::close(fd_.release()) != 0) return sys::fail(sys::errnoError(fmt::format("close {}", path_), errno));
    return {};
  }
  bool AnyOrder() const override { return false; }
  sys::Status Put(std::string_view name, std::string_view data) override {
    if (auto s = zip_.add(name, data); !s) return sys::fail(s.error().wrap(path_));
    return {};
  }

 private:
  std::string path_;
  std::string partial_;
  sys::Fd fd_;  // the partial archive, locked until it takes its final name
  zip::ZipWriter zip_;
};

// ---- what the output folder holds of this volume's exports ----

// A name of a part of `volume`: "VORN-EXPORT-<volume>-<8 of the id>-partNNofTT",
// ".zip" after it in the zip layout.
struct partName {
  std::string id;  // the export id's first 8 characters
  std::int64_t n = 0, total = 0;
};

std::optional<partName> parsePartName(std::string_view name, std::string_view volume) {
  const std::string head = "VORN-EXPORT-" + std::string(volume) + "-";
  if (!name.starts_with(head)) return std::nullopt;
  name.remove_prefix(head.size());
  if (name.ends_with(".zip")) name.remove_suffix(4);
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  partName p;
  if (name.size() < 8 || !std::all_of(name.begin(), name.begin() + 8, hex)) return std::nullopt;
  p.id = std::string(name.substr(0, 8));
  name.remove_prefix(8);
  if (!name.starts_with("-part")) return std::nullopt;
  name.remove_prefix(5);
  auto number = [&](std::int64_t& out) {
    std::size_t len = 0;
    while (len < name.size() && name[len] >= '0' && name[len] <= '9') len++;
    if (len < 2 || len > 9) return false;
    std::from_chars(name.data(), name.data() + len, out);
    name.remove_prefix(len);
    return true;
  };
  if (!number(p.n) || !name.starts_with("of")) return std::nullopt;
  name.remove_prefix(2);
  if (!number(p.total) || !name.empty()) return std::nullopt;
  return p;
}

// Removes what lies below the folder open as fd (our partial part: files,
// and the folders blocks/ and control/), never following a link.
bool removeBelow(int fd, int depth) {
  DIR* list = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!list) return false;
  bool ok = true;
  ::rewinddir(list);
  while (dirent* e = ::readdir(list)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      sys::Fd sub(::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (depth >= 4 || !sub || !removeBelow(sub.get(), depth + 1) || ::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0)
        ok = false;
    } else if (::unlinkat(fd, e->d_name, 0) != 0) {
      ok = false;
    }
  }
  ::closedir(list);
  return ok;
}

// What a rerun finds in its output folder of this volume's exports, said in
// one line (nothing when there is nothing): partial parts that a run which
// stopped left (ours, held by no one) are removed; partial parts another
// run is writing now are left alone; the parts of other exports are kept
// and named, as they belong to another export than the one written now.
std::string tidyOut(const std::string& out, const std::string& volume) {
  sys::Fd dfd(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return "";
  DIR* list = ::fdopendir(::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!list) return "";
  std::vector<std::string> removed, busy, stuck;
  std::map<std::string, std::pair<std::int64_t, std::vector<std::int64_t>>> others;  // id: total, parts
  while (dirent* e = ::readdir(list)) {
    const std::string name = e->d_name;
    const std::string_view final = partialOf(name);
    if (final.empty()) {
      if (auto p = parsePartName(name, volume)) {
        auto& [total, parts] = others[p->id];
        total = p->total;
        parts.push_back(p->n);
      }
      continue;
    }
    if (!parsePartName(final, volume)) continue;
    sys::Fd f(::openat(dfd.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {}, now {};
    if (!f || ::fstat(f.get(), &st) != 0 || st.st_uid != ::geteuid() || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
      continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
      busy.push_back(name);
      continue;
    }
    if (::fstatat(dfd.get(), e->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino)
      continue;
    const bool gone = S_ISDIR(st.st_mode) ? removeBelow(f.get(), 0) && ::unlinkat(dfd.get(), e->d_name, AT_REMOVEDIR) == 0
                                          : ::unlinkat(dfd.get(), e->d_name, 0) == 0;
    (gone ? removed : stuck).push_back(name);
  }
  ::closedir(list);
  for (auto* v : {&removed, &busy, &stuck}) std::sort(v->begin(), v->end());
  auto joined = [](const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
  };
  std::vector<std::string> said;
  if (!removed.empty())
    said.push_back(removed.size() == 1
                       ? fmt::format("removed an unfinished part that a stopped run left ({})", removed[0])
                       : fmt::format("removed {} unfinished parts that stopped runs left ({})", removed.size(),
                                     joined(removed)));
  if (!stuck.empty()) said.push_back(fmt::format("could not remove all of {} (unfinished; remove it by hand)", joined(stuck)));
  if (!busy.empty()) said.push_back(fmt::format("left {} alone (another run is writing it now)", joined(busy)));
  for (auto& [id, what] : others) {
    std::sort(what.second.begin(), what.second.end());
    said.push_back(fmt::format("kept part(s) {} of {} of another export, {}", partList(what.second), what.first, id));
  }
  if (said.empty()) return "";
  std::string line = "found in " + out + ": ";
  for (std::size_t i = 0; i < said.size(); i++) line += (i ? "; " : "") + said[i];
  return line;
}

// Fetches one planned block whole.
sys::Result<fetched> fetch(const sys::Context& ctx, const S3& store, const std::string& bucket,
                           const std::string& prefix, const planned& p) {
  const std::string name = BlockName(p.block);
  auto got = store.GetBytes(ctx, bucket, prefix + name, p.obj.Size);
  if (!got) return sys::fail(got.error());
  auto& [g, data] = *got;
  if (static_cast<std::int64_t>(data.size()) != p.obj.Size)
    return sys::fail(fmt::format("block {}: listed as {} bytes, read {}", name, p.obj.Size, data.size()));
  fetched f;
  f.data = std::move(data);
  f.contentEncoding = g.ContentEncoding;
  f.etag = g.ETag;
  f.hmac = metaOf(g, "s3backer-hmac");
  f.fileSize = parseDecimal<std::int64_t>(metaOf(g, "s3backer-filesize"));
  f.blockSize = parseDecimal<int>(metaOf(g, "s3backer-blocksize"));
  return f;
}

// Fetches the blocks of one part with up to `parallel` requests in flight,
// turns each into a T with `work` on the thread that fetched it, and hands
// the results to `take` in order. A block is fetched only while fewer than
// `window` results wait to be taken, so memory holds at most that many.
template <class T>
sys::Status fetchInOrder(const sys::Context& ctx, const S3& store, const std::string& bucket,
                         const std::string& prefix, const std::vector<planned>& blocks, int parallel,
                         std::size_t window, const std::function<sys::Result<T>(const planned&, fetched&)>& work,
                         const std::function<sys::Status(const planned&, T&)>& take) {
  const std::size_t n = blocks.size();
  std::stop_source stop;
  std::stop_callback forward(ctx.stop, [&] { stop.request_stop(); });
  sys::Context inner{stop.get_token(), ctx.deadline};

  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0, taken = 0;
  std::vector<std::optional<sys::Result<T>>> slots(n);
  window = std::max<std::size_t>(window, static_cast<std::size_t>(parallel));

  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop.stop_requested() || next >= n || next < taken + window; });
        if (stop.stop_requested() || next >= n) return;
        i = next++;
      }
      auto f = fetch(inner, store, bucket, prefix, blocks[i]);
      sys::Result<T> r = f ? work(blocks[i], *f) : sys::Result<T>(std::unexpected(std::move(f.error())));
      {
        std::lock_guard lock(mu);
        slots[i] = std::move(r);
      }
      cv.notify_all();
    }
  };
  std::vector<std::jthread> workers;
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(parallel), n);
  for (std::size_t t = 0; t < threads; t++) workers.emplace_back(worker);

  sys::Status result;
  for (std::size_t i = 0; i < n; i++) {
    sys::Result<T> r;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return slots[i].has_value(); });
      r = std::move(*slots[i]);
      slots[i].reset();
      taken = i + 1;
    }
    cv.notify_all();
    if (!r) {
      result = sys::fail(r.error());
      break;
    }
    if (auto st = take(blocks[i], *r); !st) {
      result = st;
      break;
    }
  }
  {
    std::lock_guard lock(mu);
    stop.request_stop();
  }
  cv.notify_all();
  workers.clear();  // joins
  return result;
}

struct partJob {
  const PrepareOptions* opts;
  const Manifest* manifest;
  std::size_t index;
  const std::vector<planned>* blocks;
  std::string prefix;
  const Sealer* sealer;
  const std::map<std::string, std::string>* control;
  partWriter* writer;
  std::atomic<std::int64_t>* written;
  std::int64_t total;
};

sys::Status writePart(const sys::Context& ctx, const partJob& j) {
  const PrepareOptions& o = *j.opts;
  const bool sealed = j.sealer != nullptr;
  const bool refuseEncrypted = j.manifest->encryption.scheme != kSchemeVolumeKey;
  Sums sums;
  std::string index;
  const int parallel = o.Parallel > 0 ? o.Parallel : kDefaultParallel;

  // Sealing, hashing and (where members may land in any order) writing a
  // block happen on the thread that fetched it; what is taken in order is
  // only its index line and its sum, and for a zip its bytes.
  struct ready {
    std::string path, sum, line;
    std::string stored;  // still to be written
  };
  const bool anyOrder = j.writer->AnyOrder();
  // Results that wait to be taken hold a block only when the taker writes it.
  const std::size_t window = static_cast<std::size_t>(parallel) * (anyOrder ? 8 : 1);
  auto work = [&](const planned& p, fetched& f) -> sys::Result<ready> {
    const std::string name = BlockName(p.block);
    // A block of a volume found unencrypted that carries an encryption layer
    // would leave as ciphertext that no key of this export opens.
    if (refuseEncrypted && hasEncryptLayer(f.contentEncoding))
      return sys::fail(fmt::format(
          "block {} is encrypted ({}), but block 0 and the control files say the volume is not; "
          "refusing to write an export nobody could open",
          name, f.contentEncoding));
    IndexEntry e;
    e.key = name;
    e.block = p.block;
    ready r;
    r.stored = sealed ? j.sealer->Seal(p.block, f.data) : std::move(f.data);
    e.size = static_cast<std::int64_t>(r.stored.size());
    if (sealed) {
      e.inner_encoding = f.contentEncoding;
    } else {
      e.content_encoding = f.contentEncoding;
      e.hmac = StripQuotes(f.hmac);
    }
    e.etag = f.etag;
    e.s3backer_filesize = f.fileSize;
    e.s3backer_blocksize = f.blockSize;
    r.path = std::string(kBlocksDir) + name;
    r.sum = text::sha256Hex(r.stored);
    e.sha256 = r.sum;
    r.line = e.json();
    r.line += '\n';
    if (anyOrder) {
      if (auto s = j.writer->Put(r.path, r.stored); !s) return sys::fail(s.error());
      std::string().swap(r.stored);
    }
    return r;
  };
  auto take = [&](const planned&, ready& r) -> sys::Status {
    if (!anyOrder)
      if (auto s = j.writer->Put(r.path, r.stored); !s) return s;
    sums.add(r.path, r.sum);
    index += r.line;
    std::int64_t done = ++*j.written;
    if (o.Progress) o.Progress(done, j.total, j.manifest->blocks.bytes);
    return {};
  };
  auto st = fetchInOrder<ready>(ctx, *o.S3, o.Bucket, j.prefix, *j.blocks, parallel, window, work, take);
  if (!st) return st;

  auto put = [&](const std::string& name, std::string_view data) -> sys::Status {
    auto sum = j.writer->WriteFile(name, data);
    if (!sum) return sys::fail(sum.error());
    sums.add(name, *sum);
    return {};
  };
  if (auto s = put(std::string(kIndexFile), index); !s) return s;
  for (const auto& [name, bytes] : *j.control)  // std::map: names in order
    if (auto s = put(std::string(kControlDir) + name, bytes); !s) return s;
  Manifest copy = *j.manifest;
  copy.part = static_cast<std::int64_t>(j.index + 1);
  auto rendered = RenderManifest(copy);
  if (!rendered) return sys::fail(rendered.error());
  if (auto s = put(std::string(kManifestFile), *rendered); !s) return s;
  if (auto s = put(std::string(kReadmeFile), Readme(copy)); !s) return s;
  auto sum = j.writer->WriteFile(kSumsFile, sums.bytes());
  if (!sum) return sys::fail(sum.error());
  return {};
}

}  // namespace

sys::Result<std::string> partWriter::WriteFile(std::string_view name, std::string_view data) {
  if (auto s = Put(name, data); !s) return sys::fail(s.error());
  return text::sha256Hex(data);
}

sys::Result<std::unique_ptr<partWriter>> newDirPartWriter(const std::string& dir, bool isPrivate) {
  if (DIR* d = ::opendir(dir.c_str())) {
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(d);
    if (!empty) return sys::fail(fmt::format("{} exists and is not empty", dir));
  }
  const sys::WriteModes modes = sys::writeModes(isPrivate);
  if (auto s = sys::makeDirs(sys::parentDir(dir), modes.dir); !s) return sys::fail(s.error());
  for (int tries = 0; tries < 16; tries++) {
    std::string partial = partialName(dir);
    auto made = sys::createDirNew(partial, modes.dir);
    if (!made) {
      if (auto* e = made.error().as<sys::Errno>(); e && e->code == EEXIST) continue;
      return sys::fail(made.error());
    }
    sys::Fd lock(*made);
    auto fresh = lockFresh(lock.get(), partial);
    if (!fresh) return sys::fail(fresh.error());
    if (!*fresh) continue;
    return std::unique_ptr<partWriter>(std::make_unique<dirPartWriter>(dir, std::move(partial), std::move(lock), isPrivate));
  }
  return sys::fail(fmt::format("create a folder beside {}: every name tried was taken", dir));
}

sys::Result<std::unique_ptr<partWriter>> newZipPartWriter(const std::string& path, bool isPrivate) {
  const sys::WriteModes modes = sys::writeModes(isPrivate);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return sys::fail(fmt::format("{} exists", path));
  if (auto s = sys::makeDirs(sys::parentDir(path), modes.dir); !s) return sys::fail(s.error());
  for (int tries = 0; tries < 16; tries++) {
    std::string partial = partialName(path);
    auto fd = sys::createNew(partial, modes.file);
    if (!fd) {
      if (auto* e = fd.error().as<sys::Errno>(); e && e->code == EEXIST) continue;
      return sys::fail(fd.error());
    }
    sys::Fd file(*fd);
    auto fresh = lockFresh(file.get(), partial);
    if (!fresh) {
      ::unlink(partial.c_str());
      return sys::fail(fresh.error());
    }
    if (!*fresh) continue;
    return std::unique_ptr<partWriter>(std::make_unique<zipPartWriter>(path, std::move(partial), std::move(file)));
  }
  return sys::fail(fmt::format("create a file beside {}: every name tried was taken", path));
}

sys::Result<std::vector<std::size_t>> planParts(const std::vector<PlannedBlock>& blocks, std::int64_t partSize,
                                                bool zip) {
  if (partSize == 0) return std::vector<std::size_t>{blocks.size()};
  const std::int64_t capacity = partSize - std::min<std::int64_t>(partSize / 8, kPartReserve);
  const std::int64_t perBlock = zip ? kZipBlockCost : kDirBlockCost;
  std::vector<std::size_t> parts;
  std::size_t count = 0;
  std::int64_t running = 0;
  for (const auto& b : blocks) {
    const std::int64_t cost = b.size + perBlock;
    if (cost > capacity)
      return sys::fail(fmt::format("block {} ({} bytes) does not fit in a part of {} bytes", BlockName(b.block),
                                   b.size, partSize));
    if (running + cost > capacity && count > 0) {
      parts.push_back(count);
      count = 0;
      running = 0;
    }
    count++;
    running += cost;
  }
  if (count > 0) parts.push_back(count);
  return parts;
}

sys::Result<PrepareResult> Prepare(const sys::Context& ctx, const PrepareOptions& opts) {
  auto log = [&](const std::string& msg) {
    if (opts.Log) opts.Log(msg);
  };
  // 1. Checks.
  if (!opts.S3 || opts.Bucket.empty() || opts.Out.empty())
    return sys::fail("store, bucket and output directory are required");
  if (opts.Volume.empty()) return sys::fail("volume name is required");
  if (opts.PartSize != 0 && opts.PartSize < kMinPartSize)
    return sys::fail(fmt::format("part size must be at least {} MiB", kMinPartSize >> 20));
  const S3& store = *opts.S3;

  // 2. The prefix.
  const std::string prefix = opts.Prefix ? *opts.Prefix : opts.Volume + "/";

  // 3. Listing.
  std::vector<planned> plan;
  bool hasManifest = false, hasKeycheck = false;
  std::int64_t manifestSize = 0, keycheckSize = 0;
  std::int64_t listedBlocks = 0;
  std::int64_t skipped = 0;
  auto listed = store.List(ctx, opts.Bucket, prefix, [&](const Object& o) -> sys::Status {
    std::string_view rest = o.Key;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    if (rest == kControlManifest) {
      hasManifest = true;
      manifestSize = o.Size;
    } else if (rest == kControlKeycheck) {
      hasKeycheck = true;
      keycheckSize = o.Size;
    } else if (auto n = ParseBlockName(rest)) {
      plan.push_back(planned{o, *n, o.Size});
      listedBlocks++;
    } else {
      skipped++;
    }
    return {};
  });
  if (!listed) return sys::fail(listed.error());

  // 4. Blocks, in order.
  if (plan.empty()) return sys::fail(fmt::format("no blocks under {}/{}: not a volume, or an empty one", opts.Bucket, prefix));
  std::sort(plan.begin(), plan.end(), [](const planned& a, const planned& b) { return a.block < b.block; });
  for (std::size_t i = 1; i < plan.size(); i++)
    if (plan[i].block == plan[i - 1].block) return sys::fail(fmt::format("block {} listed twice", BlockName(plan[i].block)));

  // 5. The shared manifest.
  Manifest m;
  m.vorn_export = kFormatVersion;
  m.created_at = nowRFC3339();
  m.tool = opts.Tool;
  m.label = opts.Label;
  m.volume.name = opts.Volume;
  m.volume.bucket = opts.Bucket;
  m.volume.prefix = prefix;
  m.skipped_objects = skipped;
  auto id = NewExportID();
  if (!id) return sys::fail(id.error());
  m.export_id = *id;

  // 6. The volume's control manifest.
  std::map<std::string, std::string> control;
  nlohmann::json controlObject;  // null unless the manifest decoded as an object
  if (hasManifest) {
    auto got = store.GetBytes(ctx, opts.Bucket, prefix + std::string(kControlManifest), manifestSize);
    if (!got) return sys::fail(got.error());
    const std::string& bytes = got->second;
    auto v = text::parseJSON(bytes);
    if (v && v->is_object()) controlObject = *v;
    auto marker = controlObject.is_object() ? controlObject.find("vorn_volume_manifest") : controlObject.end();
    if (controlObject.is_object() && marker != controlObject.end() && !marker->is_null()) {
      m.volume.volume_manifest = bytes;
      control["manifest.json"] = bytes;
      m.volume.presentation_type = text::jstr(controlObject, "presentation_type");
      m.volume.encrypt_salt_prefix = text::jstr(controlObject, "encryption_salt_prefix");
      m.volume.size_bytes = text::jint(controlObject, "size_bytes");
      m.volume.device_size_bytes = text::jint(controlObject, "device_size_bytes");
    } else {
      log(fmt::format("note: {} is not a readable volume manifest; ignored", kControlManifest));
    }
  }
  // 7. A salt prefix given by the operator wins.
  if (!opts.SaltPrefix.empty()) m.volume.encrypt_salt_prefix = opts.SaltPrefix;

  // 8. The key check.
  bool keycheckKept = false;
  if (hasKeycheck) {
    auto got = store.GetBytes(ctx, opts.Bucket, prefix + std::string(kControlKeycheck), keycheckSize);
    if (!got) return sys::fail(got.error());
    const std::string& bytes = got->second;
    auto kc = ParseKeyCheck(bytes);
    if (kc && !kc->verifier.empty()) {
      m.encryption.keycheck = bytes;
      m.encryption.key_fingerprint = KeyFingerprint(kc->verifier);
      control["keycheck.json"] = bytes;
      keycheckKept = true;
    } else {
      log(fmt::format("note: {} is not a readable key check; ignored", kControlKeycheck));
    }
  }

  // 9. Geometry, from block 0's metadata, else the control manifest.
  bool encryptLayer = false;
  if (plan.front().block == 0) {
    auto g = store.Get(ctx, opts.Bucket, plan.front().obj.Key);
    if (!g) return sys::fail(g.error());
    if (auto v = parseDecimal<std::int64_t>(metaOf(*g, "s3backer-filesize")); v != 0) m.blocks.size_bytes = v;
    if (auto v = parseDecimal<int>(metaOf(*g, "s3backer-blocksize")); v != 0) m.blocks.block_bytes = v;
    encryptLayer = hasEncryptLayer(g->ContentEncoding);
  }
  if (m.blocks.block_bytes == 0) m.blocks.block_bytes = text::jint(controlObject, "block_bytes");
  if (m.blocks.size_bytes == 0) m.blocks.size_bytes = m.volume.device_size_bytes;
  if (m.blocks.block_bytes <= 0 || m.blocks.size_bytes <= 0)
    return sys::fail(
        "cannot tell the volume's geometry: block 0 carries no s3backer metadata and there is no volume manifest");
  m.blocks.num_blocks = (m.blocks.size_bytes + m.blocks.block_bytes - 1) / m.blocks.block_bytes;
  if (static_cast<std::int64_t>(plan.back().block) >= m.blocks.num_blocks)
    return sys::fail(fmt::format("block {} lies beyond the volume's {} blocks; the geometry is wrong",
                                 BlockName(plan.back().block), m.blocks.num_blocks));

  // 10. Protection.
  const bool encrypted = encryptLayer || keycheckKept ||
                         (controlObject.is_object() && controlObject.contains("encryption") &&
                          controlObject["encryption"].is_string() && controlObject["encryption"] == "customer");
  std::optional<Sealer> sealer;
  if (encrypted) {
    if (!opts.Recipient.empty())
      return sys::fail(
          "this volume is encrypted with the customer's own key and leaves the hub as that ciphertext; "
          "--recipient is for a volume that was never encrypted");
    m.encryption.scheme = kSchemeVolumeKey;
    m.encryption.cipher = kCipherAES128CBC;
  } else if (!opts.Recipient.empty()) {
    auto pub = ParsePublic(opts.Recipient);
    if (!pub) return sys::fail(pub.error());
    auto s = NewSealer(*pub);
    if (!s) return sys::fail(s.error());
    sealer = std::move(*s);
    m.encryption = EncryptionInfo{};
    m.encryption.scheme = kSchemeRecipient;
    m.encryption.recipient = sealer->recipient();
    m.encryption.wrapped_key = sealer->wrap();
    m.encryption.salt = sealer->saltText();
    for (auto& p : plan) p.size += static_cast<std::int64_t>(kSealOverhead);
  } else if (opts.Plain) {
    m.encryption.scheme = kSchemeNone;
  } else {
    return sys::fail(
        "this volume is not encrypted: whoever holds the media could read it. Give --recipient <public key> "
        "(the customer runs `vorn export keygen` and sends the public key), or --plain to export it readable as it is");
  }
  const bool isPrivate = readableScheme(m.encryption.scheme);

  // 11. Plan.
  std::vector<PlannedBlock> sizes;
  sizes.reserve(plan.size());
  for (const auto& p : plan) sizes.push_back({p.block, p.size});
  auto counts = planParts(sizes, opts.PartSize, opts.Archive);
  if (!counts) return sys::fail(counts.error());

  // 12. Part records.
  const std::int64_t total = static_cast<std::int64_t>(counts->size());
  std::vector<std::vector<planned>> partBlocks;
  std::size_t at = 0;
  for (std::size_t i = 0; i < counts->size(); i++) {
    std::vector<planned> blocks(plan.begin() + static_cast<std::ptrdiff_t>(at),
                                plan.begin() + static_cast<std::ptrdiff_t>(at + (*counts)[i]));
    at += (*counts)[i];
    PartInfo info;
    info.n = static_cast<std::int64_t>(i + 1);
    info.dir = PartDirName(opts.Volume, m.export_id, info.n, total);
    if (opts.Archive) {
      info.container = kContainerZip;
      info.file = info.dir + ".zip";
    }
    info.blocks = static_cast<std::int64_t>(blocks.size());
    for (const auto& b : blocks) info.bytes += b.size;
    info.first_block = blocks.front().block;
    info.last_block = blocks.back().block;
    m.blocks.exported += info.blocks;
    m.blocks.bytes += info.bytes;
    m.parts.push_back(std::move(info));
    partBlocks.push_back(std::move(blocks));
  }

  // 13.
  log(fmt::format("{}: {} blocks of {} bytes ({} in the volume), {} bytes, {} part(s), scheme {}", opts.Volume,
                  m.blocks.exported, m.blocks.block_bytes, m.blocks.num_blocks, m.blocks.bytes, total,
                  m.encryption.scheme));

  // 14. The parts, one after the other.
  if (isPrivate) {
    struct stat st {};
    if (::stat(opts.Out.c_str(), &st) != 0)
      if (auto s = sys::makeDirs(opts.Out, sys::writeModes(true).dir); !s) return sys::fail(s.error());
  }
  // What a run before this one left in the folder, said before anything is written.
  if (std::string found = tidyOut(opts.Out, opts.Volume); !found.empty() && opts.Found) opts.Found(found);
  PrepareResult result;
  std::atomic<std::int64_t> written{0};
  for (std::size_t i = 0; i < partBlocks.size(); i++) {
    const PartInfo& info = m.parts[i];
    const std::string path = opts.Out + "/" + (opts.Archive ? info.file : info.dir);
    auto w = opts.Archive ? newZipPartWriter(path, isPrivate) : newDirPartWriter(path, isPrivate);
    if (!w) return sys::fail(w.error());
    partJob job{&opts, &m, i, &partBlocks[i], prefix, sealer ? &*sealer : nullptr, &control, w->get(), &written,
                m.blocks.exported};
    if (auto st = writePart(ctx, job); !st) {
      (*w)->Abort();
      return sys::fail(st.error());
    }
    if (auto st = (*w)->Close(); !st) return sys::fail(st.error());
    result.Dirs.push_back(path);
    log(fmt::format("part {} of {} written: {} ({} blocks)", info.n, total, path, info.blocks));
  }
  // Every block the listing named is in the export, or it is not done.
  if (written.load() != listedBlocks || m.blocks.exported != listedBlocks)
    return sys::fail(fmt::format("{} blocks were listed under {}/{} but {} were prepared; the export is incomplete",
                                 listedBlocks, opts.Bucket, prefix, written.load()));
  result.manifest = std::move(m);
  return result;
}

}  // namespace vorn::exports
