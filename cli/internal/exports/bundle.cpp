#include "cli/internal/exports/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "cli/internal/text/quote.hpp"
#include "cli/internal/exports/sha256.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/path.hpp"

namespace vorn::exports {

using sys::Error;
using sys::Result;

namespace {

Error notExist(const std::string& op, const std::string& name) { return sys::errnoError(op + " " + name, ENOENT); }

// A relative path that stays inside the part: no leading "/", no empty, "." or
// ".." element. Names come from the part's own lists, which are outside input.
bool insidePart(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    std::size_t s = name.find('/');
    std::string_view el = name.substr(0, s);
    if (el.empty() || el == "." || el == "..") return false;
    if (s == std::string_view::npos) break;
    name.remove_prefix(s + 1);
  }
  return true;
}

class FdStream : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { ::close(fd_); }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return sys::fail(sys::errnoError("read", errno));
    }
  }

 private:
  int fd_;
};

class DirSource : public PartSource {
 public:
  explicit DirSource(std::string dir) : dir_(std::move(dir)) {}
  void Close() override {}

  Result<std::unique_ptr<ByteStream>> Open(const std::string& name) const override {
    auto fd = openFile(name);
    if (!fd) return std::unexpected(fd.error());
    ::posix_fadvise(fd->first, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_unique<FdStream>(fd->first);
  }

  Result<std::string> ReadFile(const std::string& name) const override {
    auto fd = openFile(name);
    if (!fd) return std::unexpected(fd.error());
    FdStream guard(fd->first);
    const std::uint64_t size = fd->second;
    if (size > kMaxWholeFile)
      return sys::fail(fmt::format("{}: {} bytes is too large for one file of an export", name, size));
    std::string out(static_cast<std::size_t>(size), '\0');
    auto got = preadFull(fd->first, out.data(), out.size(), 0);
    if (!got) return std::unexpected(got.error().wrap(path(name)));
    out.resize(*got);  // a file that shrank reads short; the callers check sizes
    return out;
  }

 private:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // An open regular file and its size.
  Result<std::pair<int, std::uint64_t>> openFile(const std::string& name) const {
    if (!insidePart(name)) return sys::fail(fmt::format("open {}: not a path inside the part", text::quote(name)));
    std::string p = path(name);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return sys::fail(sys::errnoError("open " + p, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return sys::fail(sys::errnoError("stat " + p, e));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return sys::fail(fmt::format("open {}: not a regular file", p));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::pair{fd, static_cast<std::uint64_t>(st.st_size)};
  }

  std::string dir_;
};

class ZipSource : public PartSource {
 public:
  ZipSource(int fd, ZipArchive z) : fd_(fd), zip_(std::move(z)) {
    const auto& es = zip_.entries();
    byName_.reserve(es.size());
    for (std::size_t i = 0; i < es.size(); i++) {
      std::string_view n = es[i].name;
      if (n.starts_with("./")) n.remove_prefix(2);
      byName_[std::string(n)] = i;  // a later entry of the same name wins
    }
  }
  ~ZipSource() override { Close(); }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Result<std::unique_ptr<ByteStream>> Open(const std::string& name) const override {
    auto e = entry(name);
    if (!e) return std::unexpected(notExist("open", name));
    return zip_.stream(*e);
  }

  Result<std::string> ReadFile(const std::string& name) const override {
    auto e = entry(name);
    if (!e) return std::unexpected(notExist("open", name));
    if (e->uncompressedSize > kMaxWholeFile)
      return sys::fail(fmt::format("{}: {} bytes is too large for one file of an export", name, e->uncompressedSize));
    auto data = zip_.read(*e);
    if (!data) return std::unexpected(data.error().wrap(name));
    return data;
  }

 private:
  const ZipEntry* entry(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &zip_.entries()[it->second];
  }

  int fd_;
  ZipArchive zip_;
  std::unordered_map<std::string, std::size_t> byName_;
};

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the index of a part into p.Entries.
sys::Status readIndex(const PartSource& src, const std::string& path, Part& p) {
  auto s = src.Open(std::string(kIndexFile));
  if (!s) return std::unexpected(s.error());
  constexpr std::size_t kMaxLine = 1 << 20;
  std::string buf, chunk(1 << 16, '\0');
  std::int64_t lineNo = 0;
  auto handle = [&](std::string_view line) -> sys::Status {
    lineNo++;
    line = trimSpace(line);
    if (line.empty()) return {};
    auto e = ParseIndexEntry(line);
    if (!e) return sys::fail(e.error().wrap(fmt::format("{}: {} line {}", path, kIndexFile, lineNo)));
    auto n = ParseBlockName(e->key);
    if (!n || *n != e->block)
      return sys::fail(fmt::format("{}: {} line {}: key {} and block {} disagree", path, kIndexFile, lineNo,
                                   text::quote(e->key), e->block));
    p.Entries.push_back(std::move(*e));
    return {};
  };
  std::size_t scanned = 0;
  for (;;) {
    auto got = (*s)->read(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    buf.append(chunk.data(), *got);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', std::max(start, scanned))) != std::string::npos;) {
      if (auto st = handle(std::string_view(buf).substr(start, nl - start)); !st) return st;
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() > kMaxLine)
      return sys::fail(fmt::format("{}: {} line {}: longer than {} bytes", path, kIndexFile, lineNo + 1, kMaxLine));
  }
  if (!buf.empty())
    if (auto st = handle(buf); !st) return st;
  return {};
}

Result<Part> readPart(std::unique_ptr<PartSource> src, const std::string& path) {
  auto raw = src->ReadFile(std::string(kManifestFile));
  if (!raw) return std::unexpected(raw.error());
  auto m = ParseManifest(*raw);
  if (!m) return std::unexpected(m.error().wrap(fmt::format("{}: {} is not readable", path, kManifestFile)));
  if (m->vorn_export != kFormatVersion)
    return sys::fail(fmt::format("{} was written as export format {}; this vorn reads format {} -- run `vorn update`", path,
                                 m->vorn_export, kFormatVersion));
  if (m->blocks.block_bytes <= 0 || m->blocks.size_bytes <= 0 || m->export_id.empty())
    return sys::fail(fmt::format("{}: {} is incomplete", path, kManifestFile));
  Part p;
  p.N = m->part;
  p.Dir = path;
  p.manifest = std::move(*m);
  if (auto st = readIndex(*src, path, p); !st) return std::unexpected(st.error());
  p.source = std::move(src);
  return p;
}

Result<Part> openPart(const std::string& path) {
  std::unique_ptr<PartSource> src;
  if (IsZipPart(path)) {
    auto z = openZipSource(path);
    if (!z) return std::unexpected(z.error());
    auto probe = (*z)->Open(std::string(kManifestFile));
    if (!probe) {
      (*z)->Close();
      return sys::fail(fmt::format("{} is not an export part (no {} inside)", path, kManifestFile));
    }
    src = std::move(*z);
  } else {
    auto d = openDirSource(path);
    if (!d) return std::unexpected(d.error());
    src = std::move(*d);
  }
  return readPart(std::move(src), path);
}

struct HashResult {
  bool ok = false;
  Digest digest{};
  std::uint64_t bytes = 0;
  std::string err;
};

}  // namespace

sys::Result<std::pair<std::string, std::uint64_t>> PartSource::Sum(const std::string& name, std::vector<char>& buf) const {
  auto s = Open(name);
  if (!s) return std::unexpected(s.error());
  if (buf.size() < (1 << 20)) buf.resize(1 << 20);
  Sha256 h;
  std::uint64_t total = 0;
  for (;;) {
    auto n = (*s)->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    h.update(buf.data(), *n);
    total += *n;
  }
  return std::pair{h.finishHex(), total};
}

Result<std::unique_ptr<PartSource>> openDirSource(const std::string& dir) {
  return std::unique_ptr<PartSource>(std::make_unique<DirSource>(dir));
}

Result<std::unique_ptr<PartSource>> openZipSource(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::fail(sys::errnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + path, errno));
  auto z = ZipArchive::open(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!z) return sys::fail(z.error().wrap(fmt::format("{} is not a readable zip file", path)));
  return std::unique_ptr<PartSource>(std::make_unique<ZipSource>(fd.release(), std::move(*z)));
}

nlohmann::ordered_json toJSON(const VerifyReport& r) {
  nlohmann::ordered_json j;
  j["parts"] = r.parts;
  if (!r.missing_parts.empty()) j["missing_parts"] = r.missing_parts;
  j["files"] = r.files;
  j["bytes"] = r.bytes;
  if (!r.bad.empty()) j["bad"] = r.bad;
  return j;
}

std::string partList(const std::vector<std::int64_t>& parts) {
  std::string s = "[";
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(parts[i]);
  }
  return s + "]";
}

bool IsZipPart(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".zip";
}

Result<Bundle> OpenBundle(const std::vector<std::string>& paths) {
  if (paths.empty()) return sys::fail("no export directory or zip file given");
  std::vector<std::string> partPaths;
  for (const auto& p : paths) {
    if (IsZipPart(p) || exists(sys::joinPath({p, kManifestFile}))) {
      partPaths.push_back(p);
      continue;
    }
    DIR* d = ::opendir(p.c_str());
    if (!d) return sys::fail(sys::errnoError("open " + p, errno));
    std::vector<std::string> names;
    while (auto* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::size_t before = partPaths.size();
    for (const auto& n : names) {
      std::string child = sys::joinPath({p, n});
      if ((isDir(child) && exists(sys::joinPath({child, kManifestFile}))) || IsZipPart(child)) partPaths.push_back(child);
    }
    if (partPaths.size() == before)
      return sys::fail(fmt::format("{} is not an export part and holds none (no {})", p, kManifestFile));
  }

  Bundle b;
  for (const auto& path : partPaths) {
    auto part = openPart(path);
    if (!part) return std::unexpected(part.error());  // b's sources close with it
    if (b.Parts.empty()) {
      b.manifest = part->manifest;
    } else {
      if (part->manifest.export_id != b.manifest.export_id) {
        const Part& first = b.Parts.begin()->second;
        return sys::fail(fmt::format("{} belongs to a different export ({} of volume {}) than {} ({} of {})", path,
                                     part->manifest.export_id, part->manifest.volume.name, first.Dir,
                                     b.manifest.export_id, b.manifest.volume.name));
      }
      if (auto it = b.Parts.find(part->N); it != b.Parts.end())
        return sys::fail(fmt::format("part {} given twice: {} and {}", part->N, it->second.Dir, path));
    }
    std::int64_t n = part->N;
    Part& placed = b.Parts.emplace(n, std::move(*part)).first->second;
    for (const auto& e : placed.Entries) {
      auto [it, fresh] = b.blocks_.emplace(e.block, Bundle::Located{&placed, &e});
      if (!fresh) return sys::fail(fmt::format("block {} appears in two parts", e.key));
    }
  }
  for (const auto& pi : b.manifest.parts)
    if (!b.Parts.contains(pi.n)) b.Missing.push_back(pi.n);
  std::sort(b.Missing.begin(), b.Missing.end());
  b.Missing.erase(std::unique(b.Missing.begin(), b.Missing.end()), b.Missing.end());
  return b;
}

void Bundle::Close() {
  for (auto& [n, p] : Parts)
    if (p.source) p.source->Close();
}

std::vector<std::uint32_t> Bundle::Blocks() const {
  std::vector<std::uint32_t> out;
  out.reserve(blocks_.size());
  for (const auto& [n, loc] : blocks_) out.push_back(n);
  return out;
}

std::vector<const Part*> Bundle::sortedParts() const {
  std::vector<const Part*> out;
  for (const auto& [n, p] : Parts) out.push_back(&p);
  return out;
}

sys::Status Bundle::CheckIndexCounts() const {
  for (const auto& [n, p] : Parts) {
    for (const auto& rec : p.manifest.parts) {
      if (rec.n != n) continue;
      const auto listed = static_cast<std::int64_t>(p.Entries.size());
      if (listed != rec.blocks)
        return sys::fail(fmt::format("part {}: {} lists {} blocks but the manifest says {}; the part is damaged "
                                     "(`vorn export verify` shows where)",
                                     n, kIndexFile, listed, rec.blocks));
      break;
    }
  }
  return {};
}

Bundle::Located Bundle::find(std::uint32_t n) const {
  auto it = blocks_.find(n);
  return it == blocks_.end() ? Located{} : it->second;
}

Result<VerifyReport> Bundle::Verify(const VerifyProgress& progress, VerifyOptions opt) const {
  VerifyReport r;
  r.parts = static_cast<std::int64_t>(Parts.size());
  r.missing_parts = Missing;

  struct Task {
    const Part* part;
    const std::string* path;
    const std::string* want;
  };
  auto parts = sortedParts();
  std::vector<std::map<std::string, std::string>> sums(parts.size());
  for (std::size_t i = 0; i < parts.size(); i++) {
    const Part& p = *parts[i];
    auto s = p.source->Open(std::string(kSumsFile));
    if (!s) return sys::fail(s.error().wrap(fmt::format("part {}", p.N)));
    std::string content;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      auto n = (*s)->read(chunk.data(), chunk.size());
      if (!n) return sys::fail(n.error().wrap(fmt::format("part {}", p.N)));
      if (*n == 0) break;
      content.append(chunk.data(), *n);
    }
    auto parsed = ParseSums(content);
    if (!parsed) return sys::fail(parsed.error().wrap(fmt::format("part {}", p.N)));
    sums[i] = std::move(*parsed);
  }

  // Every file of every part, in the order problems are reported.
  std::vector<Task> tasks;
  std::vector<std::size_t> firstTask(parts.size() + 1, 0);
  for (std::size_t i = 0; i < parts.size(); i++) {
    firstTask[i] = tasks.size();
    for (const auto& [path, hex] : sums[i]) tasks.push_back({parts[i], &path, &hex});
  }
  firstTask[parts.size()] = tasks.size();

  auto hashOne = [](const Task& t, std::vector<char>& buf) {
    HashResult h;
    auto s = t.part->source->Sum(*t.path, buf);
    if (!s) {
      h.err = s.error().text();
      return h;
    }
    h.ok = true;
    std::string raw;
    hexDecode(s->first, raw);
    std::memcpy(h.digest.data(), raw.data(), 32);
    h.bytes = s->second;
    return h;
  };

  int threads = opt.threads > 0 ? opt.threads : static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(tasks.size(), 1)));

  constexpr std::size_t kWindow = 1024;
  std::mutex mu;
  std::condition_variable cvWork, cvDone;
  std::size_t next = 0, consumed = 0;
  std::vector<HashResult> ring(kWindow);
  std::vector<char> ready(kWindow, 0);
  std::vector<std::jthread> pool;
  if (threads > 1) {
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&] {
        std::vector<char> buf;
        for (;;) {
          std::size_t i;
          {
            std::unique_lock lk(mu);
            cvWork.wait(lk, [&] { return next >= tasks.size() || next < consumed + kWindow; });
            if (next >= tasks.size()) return;
            i = next++;
          }
          HashResult h = hashOne(tasks[i], buf);
          {
            std::lock_guard lk(mu);
            ring[i % kWindow] = std::move(h);
            ready[i % kWindow] = 1;
          }
          cvDone.notify_all();
        }
      });
    }
  }

  std::vector<char> buf;
  for (std::size_t pi = 0; pi < parts.size(); pi++) {
    const Part& p = *parts[pi];
    for (const auto& e : p.Entries) {
      std::string path = std::string(kBlocksDir) + e.key;
      auto it = sums[pi].find(path);
      if (it == sums[pi].end())
        r.bad.push_back(fmt::format("part {}: {} is not in {}", p.N, path, kSumsFile));
      else if (it->second != e.sha256)
        r.bad.push_back(fmt::format("part {}: {}: index and {} disagree", p.N, path, kSumsFile));
    }
    for (std::size_t i = firstTask[pi]; i < firstTask[pi + 1]; i++) {
      HashResult h;
      if (threads > 1) {
        std::unique_lock lk(mu);
        cvDone.wait(lk, [&] { return ready[i % kWindow] != 0; });
        h = std::move(ring[i % kWindow]);
        ready[i % kWindow] = 0;
        consumed = i + 1;
        lk.unlock();
        cvWork.notify_all();
      } else {
        h = hashOne(tasks[i], buf);
      }
      const Task& t = tasks[i];
      if (!h.ok) {
        r.bad.push_back(fmt::format("part {}: {}: {}", p.N, *t.path, h.err));
        continue;
      }
      if (hexLower(h.digest) != *t.want)
        r.bad.push_back(fmt::format("part {}: {}: checksum mismatch (damaged or altered)", p.N, *t.path));
      r.files++;
      r.bytes += static_cast<std::int64_t>(h.bytes);
      if (progress) progress(r.files, r.bytes);
    }
  }
  return r;
}

Result<std::optional<std::string>> Bundle::ReadBlock(std::uint32_t n, const Decoder& d) const {
  auto loc = find(n);
  if (!loc.part) return std::optional<std::string>();
  const IndexEntry& e = *loc.entry;
  // The block size comes from the manifest: a size no memory can hold is this
  // block's error, not the end of the program.
  try {
    return readLocated(e, *loc.part, d);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return sys::fail(fmt::format("block {}: not enough memory for a block of {} bytes", e.key, manifest.blocks.block_bytes));
}

Result<std::optional<std::string>> Bundle::readLocated(const IndexEntry& e, const Part& part, const Decoder& d) const {
  auto data = part.source->ReadFile(std::string(kBlocksDir) + e.key);
  if (!data) return std::unexpected(data.error());
  if (static_cast<std::int64_t>(data->size()) != e.size)
    return sys::fail(fmt::format("block {}: {} bytes on media, index says {}", e.key, data->size(), e.size));
  std::string want = e.sha256;
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!constantTimeEqual(sha256Hex(*data), want))
    return sys::fail(fmt::format("block {}: checksum mismatch with the index (damaged or altered)", e.key));
  auto plain = d.Decode(*data, e);
  if (!plain) return std::unexpected(plain.error());
  if (static_cast<std::int64_t>(plain->size()) < manifest.blocks.block_bytes)
    plain->resize(static_cast<std::size_t>(manifest.blocks.block_bytes), '\0');
  return std::optional<std::string>(std::move(*plain));
}

}  // namespace vorn::exports
