#include "cli/internal/exports/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "cli/internal/exports/format.hpp"
#include "cli/internal/exports/sha256.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::exports {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr auto kProgressEvery = std::chrono::seconds(2);

std::string lowerHex(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

sys::Error linkGone(std::string text) { return sys::Error::typed(std::move(text), LinkGone{}); }

// A member that must be a string when present.
bool readString(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A member that must be a whole number when present.
template <class T>
bool readInt(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<T>();
    return true;
  }
  return false;
}

struct ListingAnswer {
  std::optional<Listing> listing;
  std::string url;  // the URL that answered
};

sys::Result<ListingAnswer> fetchListing(const sys::Context& ctx, const HTTPClient& client, const std::string& url) {
  HTTPRequest req{"GET", url, {{"Accept", "application/json"}}};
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

// Resolves ref against base (RFC 3986); nothing when either does not parse.
std::optional<std::string> resolve(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool waitFor(const sys::Context& ctx, std::chrono::seconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token st = ctx.stop;
  cv.wait_for(lock, st, d, [] { return false; });
  return !ctx.done();
}


struct Fetcher {
  const sys::Context& ctx;
  const HTTPClient& client;
  const DownloadProgress& progress;
  const DownloadLog& log;
  const DownloadHooks& hooks;

  void say(const std::string& s) const {
    if (log) log(s);
  }

  // One request for the part from byte `have` of the temporary file.
  sys::Status fetchRange(const ListingPart& part, const std::string& tmp, std::int64_t have) const {
    HTTPRequest req{"GET", part.url, {}};
    if (have > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", have));
    sys::Fd fd;
    std::optional<sys::Error> refusal;
    std::int64_t count = 0;
    std::string buf;
    Clock::time_point last = Clock::now();
    auto flush = [&]() -> sys::Status {
      if (buf.empty()) return {};
      if (auto st = sys::writeAll(fd.get(), buf); !st) return sys::fail(st.error().wrap(tmp));
      count += static_cast<std::int64_t>(buf.size());
      buf.clear();
      auto now = Clock::now();
      if (progress && (now - last > kProgressEvery || count == part.bytes)) {
        last = now;
        progress(part.file, count, part.bytes);
      }
      return {};
    };
    auto open = [&](int flags) -> bool {
      fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
      if (!fd) refusal = sys::errnoError(fmt::format("open {}", tmp), errno);
      return fd.valid();
    };
    auto resp = client.perform(
        ctx, req,
        [&](const HTTPResponse& r) {
          if (r.status == 200) {
            if (have > 0) say(fmt::format("{}: the server does not resume; starting over", part.file));
            return open(O_TRUNC);
          }
          if (r.status == 206) {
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
            count = have;
            return open(O_APPEND);
          }
          if (r.status == 403 || r.status == 404 || r.status == 410)
            refusal = linkGone("this link is not valid any more: it expired or was removed");
          else if (r.status == 416) {
            ::unlink(tmp.c_str());
            refusal = sys::Error("the partial file did not match the server's; removed, try again");
          } else
            refusal = sys::Error(fmt::format("the server answered {}", r.statusLine));
          return false;
        },
        [&](std::string_view piece) -> sys::Status {
          if (!fd) return {};
          buf.append(piece);
          if (buf.size() >= kCopyBuffer) return flush();
          return {};
        });
    if (refusal) return sys::fail(*refusal);
    // What arrived is kept (for the next attempt to resume from), whatever ended the transfer.
    auto flushed = fd ? flush() : sys::Status{};
    if (!resp) return sys::fail(resp.error());
    if (!flushed) return flushed;
    if (!fd) return sys::fail("the server sent no answer");
    if (::fsync(fd.get()) != 0) return sys::fail(sys::errnoError(fmt::format("sync {}", tmp), errno));
    if (::close(fd.release()) != 0) return sys::fail(sys::errnoError(fmt::format("close {}", tmp), errno));
    return {};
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
      if (have < part.bytes) {
        if (auto r = fetchRange(part, tmp, have); !r) {
          if (attempt >= kPartAttempts || ctx.done()) return r;
          say(fmt::format("{}: {} -- retrying", part.file, r.error().text()));
          auto wait = std::chrono::seconds(2 * attempt);
          bool go = hooks.pause ? hooks.pause(ctx, wait) : waitFor(ctx, wait);
          if (!go) return r;
          continue;
        }
      }
      auto sum = sumPath(tmp);
      if (!sum) return sys::fail(sum.error());
      if (sum->second != part.bytes) {
        if (attempt < kPartAttempts) continue;
        return sys::fail(fmt::format("got {} bytes, expected {}", sum->second, part.bytes));
      }
      if (sum->first != lowerHex(part.sha256)) {
        ::unlink(tmp.c_str());
        if (attempt >= kPartAttempts) return sys::fail("checksum mismatch after download; the file was removed");
        say(fmt::format("{}: checksum mismatch -- fetching again", part.file));
        continue;
      }
      if (::rename(tmp.c_str(), path.c_str()) != 0)
        return sys::fail(sys::errnoError(fmt::format("rename {}", tmp), errno));
      return {};
    }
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
  Sha256 h;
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

sys::Result<Listing> Fetch(const sys::Context& ctx, const HTTPClient& client, const std::string& link) {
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
    if (p.url.empty()) p.url = p.file;
    auto abs = resolve(base, p.url);
    if (!abs) return malformed();
    // Parts travel as the link does: over https only.
    if (!abs->starts_with("https://"))
      return sys::fail(fmt::format("the link's listing offers part {} over plain http; only https is accepted",
                                   text::quote(p.file)));
    p.url = *abs;
  }
  return l;
}

sys::Status Download(const sys::Context& ctx, const HTTPClient& client, const std::string& link,
                     const std::string& dir, const DownloadProgress& progress, const DownloadLog& log,
                     DownloadReport& report, const DownloadHooks& hooks) {
  auto listing = Fetch(ctx, client, link);
  if (!listing) return sys::fail(listing.error());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return sys::fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  report = DownloadReport{};
  report.listing = std::move(*listing);
  report.dir = dir;
  Fetcher f{ctx, client, progress, log, hooks};
  for (const auto& part : report.listing.parts) {
    const std::string path = (std::filesystem::path(dir) / part.file).string();
    struct stat st {};
    bool kept = false;
    if (::stat(path.c_str(), &st) == 0 && st.st_size == part.bytes) {
      auto sum = sumPath(path);
      kept = sum && sum->first == lowerHex(part.sha256);
    }
    if (kept) {
      if (log) log(fmt::format("{}: already here, checksum matches", part.file));
      report.kept++;
    } else {
      if (auto st2 = f.fetchPart(part, path); !st2) return sys::fail(st2.error().wrap(part.file));
      report.fetched++;
    }
    report.files.push_back(path);
    report.bytes += part.bytes;
  }
  return {};
}

}  // namespace vorn::exports
