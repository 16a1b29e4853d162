/*
 * Prices a copy of a volume, keeps export jobs in the shared state, and serves finished copies
 * from a local HTTPS server. Marking a job ready hashes the zip parts in a folder, fills in the
 * job and stores a listing under the job id. The download server finds that listing and then asks
 * the shared state whether the job still exists, so deleting a job ends its link. The control
 * plane's mutex guards the jobs and the one in Impl guards the listings; where both are held, the
 * control plane's is taken first.
 */
#include "tests/fakes/control_plane/export_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/sys/process.hpp"
#include "tests/fakes/control_plane/route_helpers.hpp"

namespace vorn::fakes {

namespace {

using Clock = std::chrono::system_clock;

// A volume whose blocks the customer's own key encrypts.
bool encryptedVolume(const json& v) {
  // A missing key, a null or any other value that is not a string counts as unencrypted, as do
  // "none" and the empty string.
  auto e = v.value("encryption", json(nullptr));
  return e.is_string() && e.get<std::string>() != "none" && !e.get<std::string>().empty();
}

}  // namespace

void addExportRoutes(FakeControlPlane& fake) {
  using Call = FakeControlPlane::Call;
  using Reply = FakeControlPlane::Reply;
  fake.route("GET", "/v1/volumes/{volume_id}/export/media", [](Call& c) {
    auto id = c.idParam("volume_id");
    const json* v = nullptr;
    // The live record is preferred, and the deleted one is used only when no live one was found.
    // Ownership is checked in both maps, so another tenant's volume answers like a missing one.
    if (auto it = c.state.volumes.find(id); it != c.state.volumes.end() && c.owns(it->second)) v = &it->second;
    if (auto it = c.state.deleted.find(id); !v && it != c.state.deleted.end() && c.owns(it->second)) v = &it->second;
    if (!v) return FakeControlPlane::Reply::error(404, "volume not found");
    double size = v->value("size_bytes", 0.0);
    // A volume of 250 GB is charged for 250e9 - 100e9 = 150e9 bytes, which is 150 GB and a total
    // of 3.00. The clamp keeps smaller volumes from a negative charge.
    double charged = std::max(0.0, size - static_cast<double>(kFreeExportBytes));
    // Part of a gigabyte is billed as a whole one: a single byte past the free allowance costs 1
    // GB.
    double chargedGB = std::ceil(charged / 1e9);
    std::string region = c.query("region");
    // An absent or unknown region is priced like the home one, at 15.
    double shipping = region == "EU" ? 25 : region == "other" ? 60 : 15;
    // 250 GB need ceil(2.5) = 3 discs, so with shipping of 15 the disc total is 3 * 12.5 + 15 =
    // 52.5.
    double discs = std::ceil(size / 100e9);
    json options = json::array();
    options.push_back({{"medium", "bd100"}, {"name", "Blu-ray disc, 100 GB"}, {"units", discs}, {"unit_price", 12.5},
                       {"total", discs * 12.5 + shipping}, {"note", "write-once"}});
    options.push_back({{"medium", "hdd4"}, {"name", "hard disk, 4 TB"}, {"units", 1}, {"unit_price", 149},
                       {"total", 149 + shipping}, {"note", ""}});
    return FakeControlPlane::Reply::ok(
        {{"retrieval",
          {{"charged_bytes", charged}, {"free_bytes", kFreeExportBytes}, {"charged_gb", chargedGB}, {"per_gb", 0.02},
           {"total", chargedGB * 0.02}}},
         {"options", options}});
  });

  // --- exports: one job per volume
  fake.route("GET", "/v1/volumes/{volume_id}/export", [](Call& c) {
    auto it = c.state.exports.find(c.idParam("volume_id"));
    if (it == c.state.exports.end() || !c.owns(it->second)) return Reply::error(404, "no export of this volume");
    return Reply::ok(it->second);
  });
  fake.route("POST", "/v1/volumes/{volume_id}/export", [](Call& c) {
    auto id = c.idParam("volume_id");
    // A deleted volume can still be exported, so the deleted map is the fallback. v points into
    // one of the two maps and stays valid because nothing below adds to or removes from them.
    json* v = liveVolume(c, id);
    if (!v) {
      auto d = c.state.deleted.find(id);
      if (d == c.state.deleted.end() || !c.owns(d->second)) return Reply::error(404, "volume not found");
      v = &d->second;
    }
    // The map is keyed by volume id, so without this check the assignment below would overwrite
    // the existing job.
    if (c.state.exports.count(id)) return Reply::error(409, "an export of this volume already exists: remove it first");
    auto b = c.body();
    // The job starts without a link; markReady() later replaces the state, scheme, link and bytes.
    // Its own id differs from the volume id that keys it, and download links carry the job id.
    // owns() compares tenant_id, so the later GET and DELETE depend on that field.
    json job = {{"id", c.state.newId()},
                {"tenant", c.user->tenant},
                {"volume", (*v)["name"]},
                {"volume_id", id},
                {"state", "preparing"},
                {"scheme", encryptedVolume(*v) ? "volume-key" : "none"},
                {"delivery", b.contains("medium") ? "media" : "link"},
                {"hub", "hub-1"},
                {"bytes", (*v)["size_bytes"]},
                {"email", b.value("email", c.user->email)},
                {"expires_at", isoTime(Clock::now() + std::chrono::hours(48))},
                {"link", ""},
                {"tenant_id", c.user->tenantId}};
    c.state.exports[id] = job;
    return Reply::ok(job);
  });
  fake.route("DELETE", "/v1/volumes/{volume_id}/export", [](Call& c) {
    auto it = c.state.exports.find(c.idParam("volume_id"));
    if (it == c.state.exports.end() || !c.owns(it->second)) return Reply::error(404, "no export of this volume");
    // The listing of a ready copy stays in the ready map; the download server stops serving it
    // because live() no longer finds the job.
    c.state.exports.erase(it);
    return Reply::ok({{"removed", true}});
  });
}

// ---------------------------------------------------------------------------
// Ready copies.

namespace {

using Reply = FakeControlPlane::Reply;

// The lower-case hex SHA-256 of a file.
sys::Result<std::string> fileSHA256(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys::fail(sys::errnoError(path.string(), errno));
  // The context is freed on the early returns too, while the descriptor has to be closed by hand
  // on each way out.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close() may change it.
      int e = errno;
      ::close(fd);
      return sys::fail(sys::errnoError(path.string(), e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  // Two digits per byte, with a leading zero where needed: 0x0a must give "0a", or the sum would
  // come out shorter than 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// vorn-export.json of a zip part, as unzip reads it.
sys::Result<json> manifestOf(const std::filesystem::path& part) {
  // With -p, unzip writes the named member to standard output, so nothing is unpacked on disk.
  sys::RunOptions opts;
  opts.argv = {"unzip", "-p", part.string(), "vorn-export.json"};
  auto r = sys::run(sys::Context{}, opts);
  if (!r) return sys::fail(r.error().wrap("unzip"));
  if (!r->ok()) return sys::fail(fmt::format("unzip -p {} vorn-export.json: {}: {}", part.string(), r->status(), r->err));
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // either, so the check below covers both broken JSON and JSON of another type.
  auto m = json::parse(r->out, nullptr, false);
  if (!m.is_object()) return sys::fail(part.string() + ": vorn-export.json is not a JSON object");
  return m;
}

}  // namespace

// Held by shared_ptr, because the functions registered with the control plane keep their own
// reference and can outlive the ExportDownloads object. The control plane itself is held by plain
// reference and must exist for as long as the server runs.
struct ExportDownloads::Impl {
  FakeControlPlane& fake;
  std::filesystem::path tlsDir;
  std::unique_ptr<httplib::SSLServer> server;
  std::jthread thread;
  int port = 0;

  // Guards the ready map, which markReady() writes, the download workers read, and snapshots copy
  // and put back.
  std::mutex mu;
  struct Ready {
    std::filesystem::path dir;
    json listing;
  };
  std::map<std::int64_t, Ready> ready;  // by job id

  explicit Impl(FakeControlPlane& f) : fake(f) {}

  // The trailing slash lets the bare file names in the listing resolve against the link. The port
  // is 0 until start() has bound it, so a link built earlier leads nowhere.
  std::string link(std::int64_t job) const { return fmt::format("https://127.0.0.1:{}/dl/{}/", port, job); }

  // Whether the job still exists (a removed job ends its link).
  bool live(std::int64_t job) {
    // Jobs are keyed by volume id, so finding one by its own id takes a scan. A record without an
    // id reads as -1, which the digits of a link cannot produce.
    return fake.withState([job](FakeControlPlane::State& s) {
      return std::any_of(s.exports.begin(), s.exports.end(),
                         [job](const auto& e) { return e.second.value("id", std::int64_t{-1}) == job; });
    });
  }

  // Runs from the control endpoint with the control plane's mutex already held, which is why it
  // works on s directly. The parts are checked, hashed and measured before the job's new values
  // are set, so a refused request leaves its state and link as they were.
  Reply markReady(FakeControlPlane::State& s, const json& body) {
    auto volumeId = body.value("volume_id", std::int64_t{-1});
    std::filesystem::path dir = body.value("dir", "");
    auto it = s.exports.find(volumeId);
    if (it == s.exports.end()) return Reply::error(404, "no export of this volume");
    std::error_code ec;
    std::vector<std::filesystem::path> parts;
    // If the folder cannot be opened, the iterator starts at its end, the loop does nothing and ec
    // carries the reason to the check below.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      // VORN-EXPORT-photos-part01of03.zip matches. Both numbers need at least two digits, and
      // files with other names are passed over.
      static const std::regex name(R"(^VORN-EXPORT-[A-Za-z0-9_.-]+-part[0-9]{2,}of[0-9]{2,}\.zip$)");
      if (e.is_regular_file() && std::regex_match(e.path().filename().string(), name)) parts.push_back(e.path());
    }
    if (ec) return Reply::error(400, fmt::format("{}: {}", dir.string(), ec.message()));
    if (parts.empty()) return Reply::error(400, dir.string() + " holds no zip parts");
    // Directory order is unspecified. Sorting decides which part is number 1 and which one
    // supplies the manifest; zero-padded numbers of equal width sort as numbers.
    std::sort(parts.begin(), parts.end());
    auto manifest = manifestOf(parts.front());
    if (!manifest) return Reply::error(400, manifest.error().text());
    json& job = it->second;
    // Stays null if the volume is in neither map; the listing then gives an empty presentation
    // type and a size of 0.
    const json* volume = nullptr;
    if (auto v = s.volumes.find(volumeId); v != s.volumes.end()) volume = &v->second;
    if (auto v = s.deleted.find(volumeId); !volume && v != s.deleted.end()) volume = &v->second;
    json list = json::array(), names = json::array();
    std::int64_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto sum = fileSHA256(parts[i]);
      if (!sum) return Reply::error(400, sum.error().text());
      auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(parts[i], ec));
      if (ec) return Reply::error(400, fmt::format("{}: {}", parts[i].string(), ec.message()));
      auto file = parts[i].filename().string();
      list.push_back({{"n", i + 1}, {"file", file}, {"bytes", bytes}, {"sha256", *sum}, {"url", file}});
      names.push_back(file);
      total += bytes;
    }
    // A manifest without an encryption object, or with one that names no scheme, counts as "none".
    json encryption = manifest->value("encryption", json::object());
    std::string scheme = encryption.is_object() ? encryption.value("scheme", "none") : "none";
    json listing = {{"volume", job["volume"]},
                    {"export_id", manifest->value("export_id", "")},
                    {"scheme", scheme},
                    {"presentation_type", volume ? volume->value("presentation_type", "") : ""},
                    {"size_bytes", volume ? volume->value("size_bytes", std::int64_t{0}) : std::int64_t{0}},
                    {"bytes", total},
                    {"expires_at", job["expires_at"]},
                    {"parts", list}};
    auto id = job.value("id", std::int64_t{0});
    {
      std::lock_guard lock(mu);
      // Keyed by job id, so a later job of the same volume does not take over this listing.
      // Marking the same job ready again replaces the entry.
      ready[id] = {dir, listing};
    }
    // The scheme and bytes set at creation came from the volume. They now come from the copy
    // itself: the scheme from the manifest, the bytes from the sum of the part sizes.
    job["state"] = "ready";
    job["scheme"] = scheme;
    job["link"] = link(id);
    job["parts"] = names;
    job["bytes"] = total;
    job["next"] = "vorn export download " + link(id) + " --to ~/vorn-copy";
    return Reply::ok(job);
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    // "/dl/12/" gives job 12 and an empty file name, which asks for the listing; "/dl/12/a.zip"
    // names a part. A further slash does not match.
    static const std::regex path(R"(^/dl/([0-9]+)/([^/]*)$)");
    std::smatch m;
    auto notFound = [&res] {
      res.status = 404;
      res.set_content(R"({"detail":"Not Found"})", "application/json");
    };
    if (!std::regex_match(req.path, m, path)) return notFound();
    auto job = std::stoll(m[1].str());
    Ready r;
    {
      std::lock_guard lock(mu);
      auto it = ready.find(job);
      if (it == ready.end()) return notFound();
      // The entry is copied so that the lock is released before live() goes to the control plane's
      // state. markReady() takes the two in the opposite order, and holding this one across the
      // call could deadlock.
      r = it->second;
    }
    if (!live(job)) return notFound();
    const std::string file = m[2].str();
    if (file.empty()) return res.set_content(r.listing.dump(2) + "\n", "application/json");
    const auto& parts = r.listing["parts"];
    // A file must have been listed when the job was marked ready; one added to the folder later is
    // answered with 404.
    if (std::none_of(parts.begin(), parts.end(), [&](const json& p) { return p["file"] == file; })) return notFound();
    auto full = (r.dir / file).string();
    std::error_code ec;
    auto size = std::filesystem::file_size(full, ec);
    if (ec) return notFound();
    // The library answers a Range request from this provider with 206.
    res.set_content_provider(size, "application/zip", [full](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      // The library may call this several times for one answer, at different offsets. Each call
      // opens the file and reads at the offset it is given, so no file position is shared between
      // requests.
      int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      std::vector<char> buf(std::min<std::size_t>(length, 1 << 20));
      bool ok = true;
      while (ok && length > 0) {
        ssize_t n = ::pread(fd, buf.data(), std::min(length, buf.size()), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Reaching the end here means the file has become shorter than the size already announced,
        // so the transfer is broken off.
        if (n <= 0) {
          ok = false;
          break;
        }
        // pread may return less than was asked for, so offset and length advance by the bytes
        // actually read.
        ok = sink.write(buf.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::size_t>(n);
        length -= static_cast<std::size_t>(n);
      }
      ::close(fd);
      return ok;
    });
  }
};

// Adds a keeper, which makes snapshots carry the listings along with the jobs they belong to, and
// the control endpoint that marks a job ready.
ExportDownloads::ExportDownloads(FakeControlPlane& fake) : impl_(std::make_shared<Impl>(fake)) {
  fake.keep([impl = impl_] {
    std::lock_guard lock(impl->mu);
    // The map is copied when the snapshot is taken. The returned function assigns from that copy
    // without using it up, so the same snapshot can be restored again.
    return [impl, ready = impl->ready] {
      std::lock_guard lock(impl->mu);
      impl->ready = ready;
    };
  });
  fake.control("POST", "/_fake/exports/ready", [impl = impl_](FakeControlPlane::State& s, const json& body) {
    if (!body.is_object()) return Reply::error(400, "volume_id and dir, please");
    return impl->markReady(s, body);
  });
}

ExportDownloads::~ExportDownloads() {
  // The server goes first, since it was started with the certificate and key in this directory.
  stop();
  if (!impl_->tlsDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->tlsDir, ec);
  }
}

sys::Status ExportDownloads::start() {
  if (impl_->server) return sys::fail("download endpoint: already started");
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-fake-dl-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  if (!mkdtemp(tmpl.data())) return sys::fail(sys::errnoError("mkdtemp", errno));
  impl_->tlsDir = tmpl;
  if (auto st = makeTestCertificates(impl_->tlsDir); !st) return st;
  auto cert = (impl_->tlsDir / "server.pem").string(), key = (impl_->tlsDir / "server.key").string();
  auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server->is_valid()) return sys::fail("download endpoint: the TLS server did not take its certificate");
  // An idle connection holds its worker for about a second at most, which limits how long stop()
  // has to wait.
  server->set_keep_alive_timeout(1);
  // A raw pointer, because a shared one would make a cycle: Impl owns the server, and the server
  // owns this handler.
  server->Get(".*", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); });
  impl_->port = server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return sys::fail("download endpoint: cannot listen on 127.0.0.1");
  // Stored only after binding succeeded, so a failed start leaves no server behind and start() may
  // be called again.
  impl_->server = std::move(server);
  impl_->thread = std::jthread([svr = impl_->server.get()] { svr->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// The thread runs on a raw pointer to the server, so it must be joined before the server is freed.
// A second call finds no server and does nothing.
void ExportDownloads::stop() {
  if (!impl_->server) return;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

std::string ExportDownloads::url() const { return fmt::format("https://127.0.0.1:{}", impl_->port); }

// The file exists only after start() has made the certificates.
std::string ExportDownloads::caFile() const { return (impl_->tlsDir / "ca.pem").string(); }

}  // namespace vorn::fakes
