#include "cli/internal/exports/download.hpp"
#include "cli/internal/sys/size.hpp"
#include "cli/internal/text/sha256.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "cli/internal/exports/format.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::exports {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCopyBuffer = 1 << 20;
// After this many bytes of a part the kernel is asked to start writing them out.
constexpr std::int64_t kWriteBehind = 16 << 20;
constexpr auto kProgressEvery = std::chrono::seconds(2);

sys::Error linkGone(std::string text) { return sys::Error::typed(std::move(text), LinkGone{}); }

// A member that must be a string when present.
bool readString(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A member that must be a whole number of T's range when present.
template <class T>
bool readInt(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  auto v = text::intValue<T>(*it);
  if (v) out = *v;
  return v.has_value();
}

struct ListingAnswer {
  std::optional<Listing> listing;
  std::string url;  // the URL that answered
};

sys::Result<ListingAnswer> fetchListing(const sys::Context& ctx, const http::Client& client, const std::string& url) {
  http::Request req{"GET", url, {{"Accept", "application/json"}}};
  std::string body;
  bool over = false;
  ListingAnswer a{std::nullopt, url};
  auto resp = client.perform(ctx, req, nullptr, [&](std::string_view piece) -> sys::Status {
    std::size_t room = kListingLimit - body.size();
    if (piece.size() > room) {
      body.append(piece.substr(0, room));
      over = true;
      return sys::fail("listing too large");
    }
    body.append(piece);
    return {};
  });
  if (!resp && !over) return sys::fail(resp.error());
  if (resp && !resp->url.empty()) a.url = resp->url;
  long status = resp ? resp->status : 200;
  if (status == 200) {
    if (!over) a.listing = parseListing(body);
    return a;
  }
  if (status == 404 || status == 410)
    return sys::fail(linkGone("this link is not valid any more: it expired, was removed, or was never one"));
  return sys::fail(fmt::format("the link answered {}", resp->statusLine));
}

// Holds the folder for this run: a second run into the same folder would
// write the same ".part" files at once. The lock file stays (removing it
// would let two runs hold locks on two different files); the lock goes
// with the descriptor, also when the process dies.
sys::Result<sys::Fd> lockFolder(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kDownloadLockFile).string();
  sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) return sys::fail(sys::errnoError(fmt::format("open {}", path), errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return sys::fail(fmt::format("{} is in use by another download into it; let that one finish, or download into "
                                   "another folder",
                                   dir));
    return sys::fail(sys::errnoError(fmt::format("lock {}", path), errno));
  }
  return fd;
}

bool waitFor(const sys::Context& ctx, std::chrono::seconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token st = ctx.stop;
  cv.wait_for(lock, st, d, [] { return false; });
  return !ctx.done();
}

// Writes a part's body as it arrives: straight from the transfer's buffers
// into the file, hashed on the way, with the kernel asked to start writing
// each stretch out as soon as it is complete so that the sync at the end of
// the part has little left to do.
class PartWriter {
 public:
  PartWriter(const ListingPart& part, std::string tmp, bool secret)
      : part_(part), tmp_(std::move(tmp)), secret_(secret), mode_(sys::writeModes(secret).file) {}

  const sys::Fd& fd() const { return fd_; }
  std::int64_t count() const { return count_; }

  // The file from its start (200): created or truncated, the hash empty.
  sys::Status startOver() {
    fd_.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode_));
    if (!fd_) return sys::fail(sys::errnoError(fmt::format("open {}", tmp_), errno));
    if (auto st = forceMode(); !st) return st;
    hash_ = text::Sha256();
    count_ = written_ = 0;
    return {};
  }

  // The file kept up to `have` bytes (206): opened for appending, the hash
  // brought up to date with what is there.
  sys::Status resumeAt(std::int64_t have) {
    fd_.reset(::open(tmp_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode_));
    if (!fd_) return sys::fail(sys::errnoError(fmt::format("open {}", tmp_), errno));
    if (auto st = forceMode(); !st) return st;
    hash_ = text::Sha256();
    std::string buf(kCopyBuffer, '\0');
    std::int64_t at = 0;
    while (at < have) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(have - at, static_cast<std::int64_t>(buf.size())));
      ssize_t n = ::pread(fd_.get(), buf.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sys::fail(sys::errnoError(fmt::format("read {}", tmp_), errno));
      if (n == 0) return sys::fail(fmt::format("{} is shorter than the {} bytes to resume from", tmp_, have));
      hash_.update(buf.data(), static_cast<std::size_t>(n));
      at += n;
    }
    count_ = written_ = have;
    return {};
  }

  // One piece of the body. What fits in the part is kept; a piece that runs
  // past the part's size ends the transfer there.
  sys::Status write(std::string_view piece) {
    const std::int64_t room = part_.bytes - count_;
    const bool over = static_cast<std::int64_t>(piece.size()) > room;
    if (over) piece = piece.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
    if (!piece.empty()) {
      if (auto st = sys::writeAll(fd_.get(), piece); !st) return sys::fail(st.error().wrap(tmp_));
      hash_.update(piece);
      count_ += static_cast<std::int64_t>(piece.size());
      if (count_ - written_ >= kWriteBehind) {
        // Only starts the writing; an error shows at the sync.
        ::sync_file_range(fd_.get(), written_, count_ - written_, SYNC_FILE_RANGE_WRITE);
        written_ = count_;
      }
    }
    if (over) return sys::fail(fmt::format("the server sent more than the part's {} bytes", part_.bytes));
    return {};
  }

  // Forces the file to disk and closes it. The file must hold exactly what
  // was written and hashed: one that grew or shrank meanwhile was written by
  // someone else too, and its hash says nothing.
  sys::Status finish() {
    if (::fsync(fd_.get()) != 0) return sys::fail(sys::errnoError(fmt::format("sync {}", tmp_), errno));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return sys::fail(sys::errnoError(fmt::format("stat {}", tmp_), errno));
    if (st.st_size != count_)
      return sys::fail(fmt::format("{} holds {} bytes where {} were written: something else writes to it", tmp_,
                                   st.st_size, count_));
    if (::close(fd_.release()) != 0) return sys::fail(sys::errnoError(fmt::format("close {}", tmp_), errno));
    return {};
  }

  // The hash of the file as written; the hasher starts afresh.
  std::string digest() { return hash_.finishHex(); }

 private:
  // A private copy's mode, whatever an earlier run left.
  sys::Status forceMode() {
    if (secret_ && ::fchmod(fd_.get(), mode_) != 0)
      return sys::fail(sys::errnoError(fmt::format("chmod {}", tmp_), errno));
    return {};
  }

  const ListingPart& part_;
  std::string tmp_;
  bool secret_;
  mode_t mode_;
  sys::Fd fd_;
  text::Sha256 hash_;
  std::int64_t count_ = 0;    // bytes in the file
  std::int64_t written_ = 0;  // bytes already handed to the kernel to write out
};

struct Fetcher {
  const sys::Context& ctx;
  const http::Client& client;
  const DownloadProgress& progress;
  const DownloadLog& log;
  const DownloadHooks& hooks;
  bool readable;  // the copy is its owner's alone

  void say(const std::string& s) const {
    if (log) log(s);
  }

  // One request for the part from byte `have` of the temporary file. On
  // success the file is on disk and w holds its length and hash.
  sys::Status fetchRange(const ListingPart& part, const std::string& tmp, std::int64_t have, PartWriter& w) const {
    http::Request req{"GET", part.url, {}};
    if (have > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", have));
    std::optional<sys::Error> refusal;
    Clock::time_point last = Clock::now();
    auto resp = client.perform(
        ctx, req,
        [&](const http::Response& r) {
          sys::Status opened;
          if (r.status == 200) {
            if (have > 0) say(fmt::format("{}: the server does not resume; starting over", part.file));
            opened = w.startOver();
          } else if (r.status == 206) {
            if (have == 0) {
              refusal = sys::Error("the server sent a partial answer to a whole request");
              return false;
            }
            std::string cr = r.header("content-range");
            if (!cr.starts_with(fmt::format("bytes {}-", have))) {
              refusal = sys::Error(fmt::format("the server resumed at the wrong place ({})", cr));
              return false;
            }
            say(fmt::format("{}: resuming at {} bytes", part.file, have));
            opened = w.resumeAt(have);
          } else {
            if (r.status == 403 || r.status == 404 || r.status == 410)
              refusal = linkGone("this link is not valid any more: it expired or was removed");
            else if (r.status == 416) {
              ::unlink(tmp.c_str());
              refusal = sys::Error("the partial file did not match the server's; removed, try again");
            } else
              refusal = sys::Error(fmt::format("the server answered {}", r.statusLine));
            return false;
          }
          if (!opened) refusal = opened.error();
          return opened.has_value();
        },
        [&](std::string_view piece) -> sys::Status {
          if (!w.fd()) return {};
          auto st = w.write(piece);
          auto now = Clock::now();
          if (progress && (now - last > kProgressEvery || w.count() == part.bytes)) {
            last = now;
            progress(part.file, w.count(), part.bytes);
          }
          return st;
        });
    if (refusal) return sys::fail(*refusal);
    // What arrived is in the file (for the next attempt to resume from), whatever ended the transfer.
    if (!resp) return sys::fail(resp.error());
    if (!w.fd()) return sys::fail("the server sent no answer");
    return w.finish();
  }

  sys::Status fetchPart(const ListingPart& part, const std::string& path) const {
    const std::string tmp = path + ".part";
    for (int attempt = 1;; attempt++) {
      std::int64_t have = 0;
      struct stat st {};
      if (::stat(tmp.c_str(), &st) == 0) have = st.st_size;
      if (have > part.bytes) {
        ::unlink(tmp.c_str());
        have = 0;
      }
      std::pair<std::string, std::int64_t> sum;
      if (have < part.bytes) {
        PartWriter w(part, tmp, readable);
        if (auto r = fetchRange(part, tmp, have, w); !r) {
          // A refused redirect or scheme is the same on every try.
          const auto* f = r.error().as<http::Failure>();
          if (attempt >= kPartAttempts || ctx.done() || (f && f->lasting())) return r;
          say(fmt::format("{}: {} -- retrying", part.file, r.error().text()));
          auto wait = std::chrono::seconds(2 * attempt);
          bool go = hooks.pause ? hooks.pause(ctx, wait) : waitFor(ctx, wait);
          if (!go) return r;
          continue;
        }
        // Hashed as it arrived: the file is not read again.
        sum = {w.digest(), w.count()};
      } else {
        auto whole = sumPath(tmp);
        if (!whole) return sys::fail(whole.error());
        sum = std::move(*whole);
      }
      if (sum.second != part.bytes) {
        if (attempt < kPartAttempts) continue;
        return sys::fail(fmt::format("got {} bytes, expected {}", sum.second, part.bytes));
      }
      if (sum.first != text::asciiLower(part.sha256)) {
        ::unlink(tmp.c_str());
        if (attempt >= kPartAttempts) return sys::fail("checksum mismatch after download; the file was removed");
        say(fmt::format("{}: checksum mismatch -- fetching again", part.file));
        continue;
      }
      if (::rename(tmp.c_str(), path.c_str()) != 0)
        return sys::fail(sys::errnoError(fmt::format("rename {}", tmp), errno));
      return sys::syncWritten(path);
    }
  }

  // A part already in place with its size and hash, or fetched.
  enum class Outcome : std::uint8_t { Pending, Kept, Fetched, Failed };
  sys::Result<Outcome> handle(const ListingPart& part, const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size == part.bytes) {
      auto sum = sumPath(path);
      if (sum && sum->first == text::asciiLower(part.sha256)) {
        if (readable && ::chmod(path.c_str(), sys::writeModes(true).file) != 0)
          return sys::fail(sys::errnoError(fmt::format("chmod {}", path), errno));
        say(fmt::format("{}: already here, checksum matches", part.file));
        return Outcome::Kept;
      }
    }
    if (auto r = fetchPart(part, path); !r) return sys::fail(r.error());
    return Outcome::Fetched;
  }
};

}  // namespace

std::optional<Listing> parseListing(std::string_view body) {
  auto v = text::parseJSON(body);
  if (!v || !v->is_object()) return std::nullopt;
  Listing l;
  const auto& o = *v;
  if (!readString(o, "volume", l.volume) || !readString(o, "export_id", l.export_id) ||
      !readString(o, "scheme", l.scheme) || !readString(o, "presentation_type", l.presentation_type) ||
      !readInt(o, "size_bytes", l.size_bytes) || !readInt(o, "bytes", l.bytes) ||
      !readString(o, "expires_at", l.expires_at))
    return std::nullopt;
  if (auto it = o.find("parts"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& p : *it) {
      if (!p.is_object()) return std::nullopt;
      ListingPart lp;
      if (!readInt(p, "n", lp.n) || !readString(p, "file", lp.file) || !readInt(p, "bytes", lp.bytes) ||
          !readString(p, "sha256", lp.sha256) || !readString(p, "url", lp.url))
        return std::nullopt;
      l.parts.push_back(std::move(lp));
    }
  }
  return l;
}

nlohmann::ordered_json downloadReportJSON(const DownloadReport& r) {
  nlohmann::ordered_json l;
  l["volume"] = r.listing.volume;
  l["export_id"] = r.listing.export_id;
  l["scheme"] = r.listing.scheme;
  if (!r.listing.presentation_type.empty()) l["presentation_type"] = r.listing.presentation_type;
  l["size_bytes"] = r.listing.size_bytes;
  l["bytes"] = r.listing.bytes;
  if (!r.listing.expires_at.empty()) l["expires_at"] = r.listing.expires_at;
  l["parts"] = nlohmann::ordered_json::array();
  for (const auto& p : r.listing.parts)
    l["parts"].push_back({{"n", p.n}, {"file", p.file}, {"bytes", p.bytes}, {"sha256", p.sha256}, {"url", p.url}});
  nlohmann::ordered_json j;
  j["listing"] = std::move(l);
  j["dir"] = r.dir;
  j["files"] = r.files;
  j["fetched"] = r.fetched;
  j["kept"] = r.kept;
  j["bytes"] = r.bytes;
  return j;
}

sys::Result<std::pair<std::string, std::int64_t>> sumPath(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::fail(sys::errnoError(fmt::format("open {}", path), errno));
  text::Sha256 h;
  std::string buf(kCopyBuffer, '\0');
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::fail(sys::errnoError(fmt::format("read {}", path), errno));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    total += n;
  }
  return std::pair{h.finishHex(), total};
}

sys::Result<Listing> Fetch(const sys::Context& ctx, const http::Client& client, const std::string& link) {
  auto answer = fetchListing(ctx, client, link);
  if (!answer && answer.error().is<LinkGone>() && !link.ends_with('/')) {
    std::string_view last = link;
    last = last.substr(last.rfind('/') + 1);
    if (last.find('.') == std::string_view::npos) answer = fetchListing(ctx, client, link + "/");
  }
  if (!answer) return sys::fail(answer.error());
  std::string base = answer->url;
  if (!answer->listing) {
    std::string folder = answer->url;
    if (!folder.ends_with('/')) folder += '/';
    auto second = fetchListing(ctx, client, folder + "listing.json");
    if (!second) return sys::fail(second.error());
    if (!second->listing)
      return sys::fail("the link did not answer with an export listing; open it in a browser to see what it says");
    answer = std::move(second);
    base = folder;
  }
  Listing l = std::move(*answer->listing);
  if (l.parts.empty() || l.export_id.empty()) return sys::fail("the link's listing names no parts");
  for (auto& p : l.parts) {
    auto malformed = [&] { return sys::fail(fmt::format("the link's listing is malformed (part {})", text::quote(p.file))); };
    if (!IsZipPartName(p.file) || p.sha256.size() != 64) return malformed();
    // Its size bounds what is fetched and kept: a negative one is no size.
    if (!sys::checkedSize(p.bytes, INT64_MAX, "part size")) return malformed();
    if (p.url.empty()) p.url = p.file;
    auto abs = http::resolveURL(base, p.url);
    if (!abs) return malformed();
    // Parts travel as the link does: over https only.
    if (!abs->starts_with("https://")) {
      std::string scheme = text::asciiLower(abs->substr(0, abs->find(':')));
      return sys::fail(fmt::format("the link's listing offers part {} over {}; only https is accepted",
                                   text::quote(p.file), scheme == "http" ? "plain http" : scheme + "://"));
    }
    p.url = *abs;
  }
  return l;
}

sys::Status Download(const sys::Context& ctx, const http::Client& client, const std::string& link,
                     const std::string& dir, const DownloadProgress& progress, const DownloadLog& log,
                     DownloadReport& report, const DownloadHooks& hooks) {
  auto listing = Fetch(ctx, client, link);
  if (!listing) return sys::fail(listing.error());
  // A copy that anyone could read as it lies is its owner's alone, as
  // prepared; the folder too.
  const bool readable = readableScheme(listing->scheme);
  const sys::WriteModes modes = sys::writeModes(readable);
  if (auto made = readable ? sys::ensurePrivateDir(dir) : sys::makeDirs(dir, modes.dir); !made)
    return sys::fail(made.error());
  auto lock = lockFolder(dir);
  if (!lock) return sys::fail(lock.error());
  report = DownloadReport{};
  report.listing = std::move(*listing);
  report.dir = dir;
  const auto& parts = report.listing.parts;
  // A part named twice is fetched once: the later entries wait for the
  // first and then find it in place.
  std::vector<std::size_t> firstOf(parts.size());
  for (std::size_t i = 0; i < parts.size(); i++) {
    firstOf[i] = i;
    for (std::size_t k = 0; k < i; k++)
      if (parts[k].file == parts[i].file) {
        if (parts[k].bytes != parts[i].bytes || text::asciiLower(parts[k].sha256) != text::asciiLower(parts[i].sha256))
          return sys::fail(fmt::format("the link's listing names part {} twice, with different sizes or checksums",
                                       text::quote(parts[i].file)));
        firstOf[i] = k;
        break;
      }
  }

  // A few parts at once, each on a thread of its own; the callbacks are
  // called one at a time. A part that fails stops the others (their .part
  // files stay to resume from).
  std::mutex callMu;
  DownloadProgress oneProgress;
  if (progress)
    oneProgress = [&](const std::string& f, std::int64_t done, std::int64_t total) {
      std::lock_guard lock(callMu);
      progress(f, done, total);
    };
  DownloadLog oneLog;
  if (log)
    oneLog = [&](const std::string& s) {
      std::lock_guard lock(callMu);
      log(s);
    };
  std::stop_source stopAll;
  std::stop_callback forward(ctx.stop, [&] { stopAll.request_stop(); });
  const sys::Context partCtx{stopAll.get_token(), ctx.deadline};
  Fetcher f{partCtx, client, oneProgress, oneLog, hooks, readable};

  using Outcome = Fetcher::Outcome;
  std::vector<Outcome> outcome(parts.size(), Outcome::Pending);
  std::vector<std::optional<sys::Error>> errors(parts.size());
  std::optional<std::size_t> firstFailed;  // the part whose failure stopped the others
  std::atomic<std::size_t> next{0};
  std::mutex resultMu;
  // Handles part i; false when it failed (and so stopped the others).
  auto one = [&](std::size_t i) {
    const auto& part = parts[i];
    auto r = f.handle(part, (std::filesystem::path(dir) / part.file).string());
    std::lock_guard lock(resultMu);
    if (r) {
      outcome[i] = *r;
      return true;
    }
    outcome[i] = Outcome::Failed;
    errors[i] = r.error();
    if (!firstFailed) {
      firstFailed = i;
      stopAll.request_stop();
    }
    return false;
  };
  auto work = [&] {
    for (std::size_t i; (i = next++) < parts.size();) {
      if (partCtx.done()) return;
      if (firstOf[i] != i) continue;
      if (!one(i)) return;
    }
  };
  {
    const std::size_t n = std::min(parts.size(), kPartsAtOnce);
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < n; t++) workers.emplace_back(work);
    work();
  }
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (firstOf[i] == i || partCtx.done()) continue;
    if (!one(i)) break;
  }

  for (std::size_t i = 0; i < parts.size(); i++) {
    if (outcome[i] == Outcome::Kept) report.kept++;
    else if (outcome[i] == Outcome::Fetched) report.fetched++;
    else continue;
    report.files.push_back((std::filesystem::path(dir) / parts[i].file).string());
    report.bytes += parts[i].bytes;
  }
  if (firstFailed) return sys::fail(errors[*firstFailed]->wrap(parts[*firstFailed].file));
  // Stopped before every part was handled (the context ended between parts).
  for (std::size_t i = 0; i < parts.size(); i++)
    if (outcome[i] == Outcome::Pending) return sys::fail(sys::Error(sys::contextErrorText(ctx)).wrap(parts[i].file));
  return {};
}

}  // namespace vorn::exports
