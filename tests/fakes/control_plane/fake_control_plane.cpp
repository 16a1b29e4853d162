#include "tests/fakes/control_plane/fake_control_plane.hpp"

#include "tests/fakes/control_plane/enrolment_routes.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cli/internal/sys/process.hpp"
#include "tests/fakes/control_plane/account_routes.hpp"
#include "tests/fakes/control_plane/admin_routes.hpp"
#include "tests/fakes/control_plane/export_routes.hpp"
#include "tests/fakes/control_plane/history_routes.hpp"
#include "tests/fakes/control_plane/store_routes.hpp"

namespace vorn::fakes {

namespace {

using Clock = std::chrono::system_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string isoTime(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string now() { return isoTime(Clock::now()); }

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

json recordsOf(const std::map<std::int64_t, json>& m, const FakeControlPlane::Call& c) {
  json out = json::array();
  for (const auto& [id, rec] : m)
    if (c.owns(rec)) out.push_back(rec);
  return out;
}

// A volume whose blocks the customer's own key encrypts.
bool encryptedVolume(const json& v) {
  auto e = v.value("encryption", json(nullptr));
  return e.is_string() && e.get<std::string>() != "none" && !e.get<std::string>().empty();
}

std::string randomSecret(std::string_view prefix, std::int64_t id) {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}{}-{:x}{:x}", prefix, id, static_cast<unsigned>(std::rand()), counter++);
}

}  // namespace

std::string utcNow() { return now(); }

// ---------------------------------------------------------------------------
// Small pieces of the public records.

std::string FakeControlPlane::Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

std::size_t FakeControlPlane::Recorded::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& kv) { return iequals(kv.first, name); }));
}

json FakeControlPlane::Recorded::bodyJSON() const { return json::parse(body, nullptr, false); }

const FakeControlPlane::User* FakeControlPlane::State::userById(std::int64_t id) const {
  for (const auto& u : users)
    if (u.id == id) return &u;
  return nullptr;
}

std::string FakeControlPlane::Call::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::int64_t FakeControlPlane::Call::idParam(const std::string& name) const {
  auto s = param(name);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return -1;
  return std::stoll(s);
}

std::vector<std::string> FakeControlPlane::Call::queryAll(std::string_view key) const {
  std::vector<std::string> out;
  std::string_view q = request.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (k == key) out.push_back(eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string FakeControlPlane::Call::query(std::string_view key) const {
  auto all = queryAll(key);
  return all.empty() ? "" : all.front();
}

json FakeControlPlane::Call::body() const {
  auto v = request.bodyJSON();
  return v.is_object() ? v : json::object();
}

bool FakeControlPlane::Call::owns(const json& record) const {
  return user && record.value("tenant_id", std::int64_t{-1}) == user->tenantId;
}

FakeControlPlane::Override FakeControlPlane::Override::detailText(int status, std::string_view detail) {
  return detailValue(status, json(detail));
}
FakeControlPlane::Override FakeControlPlane::Override::detailList(int status, const json& items) {
  return detailValue(status, items);
}
FakeControlPlane::Override FakeControlPlane::Override::detailValue(int status, const json& detail) {
  Override o;
  o.status = status;
  o.body = dump(json{{"detail", detail}});
  return o;
}
FakeControlPlane::Override FakeControlPlane::Override::html(int status, std::size_t bytes) {
  std::string page = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head><body>";
  const std::string tail = "</body></html>\n";
  while (page.size() + tail.size() < bytes) page += "<p>upstream unavailable</p>";
  page.resize(bytes > tail.size() ? bytes - tail.size() : 0);
  page += tail;
  page.resize(bytes);
  Override o;
  o.status = status;
  o.body = page;
  o.contentType = "text/html";
  return o;
}
FakeControlPlane::Override FakeControlPlane::Override::empty(int status) {
  Override o;
  o.status = status;
  o.body = "";
  o.contentType = "";
  return o;
}
FakeControlPlane::Override FakeControlPlane::Override::raw(int status, std::string body, std::string contentType) {
  Override o;
  o.status = status;
  o.body = std::move(body);
  o.contentType = std::move(contentType);
  return o;
}
FakeControlPlane::Override FakeControlPlane::Override::redirect(int status, std::string location) {
  Override o;
  o.status = status;
  o.body = "";
  o.contentType = "";
  o.headers.emplace_back("Location", std::move(location));
  return o;
}
FakeControlPlane::Override FakeControlPlane::Override::delayed(std::chrono::milliseconds delay) {
  Override o;
  o.delay = delay;
  return o;
}

// ---------------------------------------------------------------------------

struct FakeControlPlane::Impl {
  struct Route {
    std::string method;
    std::vector<std::string> pattern;  // split on "/"
    Handler handler;
    Access access;
  };

  mutable std::mutex mu;  // state, routes, journal, overrides
  State state;
  std::vector<Route> routes;
  std::vector<Recorded> journal;
  std::vector<Override> overrides;
  std::map<std::pair<std::string, std::string>, Control> controls;  // by method and path

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  bool https = false;
  int port = 0;
  std::filesystem::path tlsDir;

  std::mutex waitMu;
  std::condition_variable waitCv;
  bool stopping = false;

  // Sleeps for d, or less when the server stops.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(waitMu);
    waitCv.wait_for(lock, d, [&] { return stopping; });
  }

  const Token* tokenFor(const Recorded& r) const {
    auto auth = r.header("Authorization");
    if (!auth.starts_with("Bearer ")) return nullptr;
    auto secret = auth.substr(7);
    for (const auto& [id, t] : state.tokens)
      if (t.secret == secret && !t.revoked) return &t;
    return nullptr;
  }

  std::optional<Override> takeOverride(const Recorded& r) {
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      if (!it->method.empty() && it->method != r.method) continue;
      if (!it->path.empty()) {
        if (it->path.ends_with('*')) {
          if (!r.path.starts_with(std::string_view(it->path).substr(0, it->path.size() - 1))) continue;
        } else if (it->path != r.path) {
          continue;
        }
      }
      if (--it->times > 0) return *it;
      Override o = std::move(*it);
      overrides.erase(it);
      return o;
    }
    return std::nullopt;
  }

  Reply dispatch(const Recorded& r) {
    auto segs = splitPath(r.path);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method != r.method || it->pattern.size() != segs.size()) continue;
      std::map<std::string, std::string> params;
      bool match = true;
      for (std::size_t i = 0; i < segs.size() && match; ++i) {
        const auto& p = it->pattern[i];
        if (p.size() > 2 && p.front() == '{' && p.back() == '}')
          params[p.substr(1, p.size() - 2)] = percentDecode(segs[i], false);
        else
          match = p == segs[i];
      }
      if (!match) continue;
      const Token* token = tokenFor(r);
      const User* user = token ? state.userById(token->userId) : nullptr;
      if (it->access != Access::Public && !user)
        return Reply::error(401, "Invalid or missing API token");
      if (it->access == Access::Operator && !user->isOperator) return Reply::error(404, "Not Found");
      Call call{state, user, token, r, std::move(params)};
      return it->handler(call);
    }
    return Reply::error(404, "Not Found");
  }

  void respond(const httplib::Request& req, httplib::Response& res);
  bool control(const Recorded& r, httplib::Response& res);
  sys::Status makeCertificates();
  void addBuiltins(FakeControlPlane& fake);
};

namespace {

FakeControlPlane::Override overrideFromJSON(const json& j) {
  FakeControlPlane::Override o;
  o.method = j.value("method", "");
  o.path = j.value("path", "");
  o.status = j.value("status", 200);
  if (j.contains("body")) o.body = j["body"].is_string() ? j["body"].get<std::string>() : dump(j["body"]);
  if (j.contains("detail")) o.body = dump(json{{"detail", j["detail"]}});
  o.contentType = j.value("content_type", std::string("application/json"));
  if (j.contains("headers") && j["headers"].is_object())
    for (const auto& [k, v] : j["headers"].items())
      if (v.is_string()) o.headers.emplace_back(k, v.get<std::string>());
  o.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  o.midBodyDelay = std::chrono::milliseconds(j.value("mid_body_delay_ms", 0));
  o.times = j.value("times", 1);
  return o;
}

json recordedToJSON(const FakeControlPlane::Recorded& r) {
  json headers = json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  return {{"method", r.method}, {"target", r.target}, {"path", r.path}, {"query", r.query}, {"headers", headers}, {"body", r.body}};
}

}  // namespace

bool FakeControlPlane::Impl::control(const Recorded& r, httplib::Response& res) {
  if (!r.path.starts_with("/_fake/")) return false;
  auto reply = [&](int status, const json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
  };
  std::lock_guard lock(mu);
  if (r.path == "/_fake/journal" && r.method == "GET") {
    json out = json::array();
    for (const auto& rec : journal) out.push_back(recordedToJSON(rec));
    reply(200, out);
  } else if (r.path == "/_fake/journal" && r.method == "DELETE") {
    journal.clear();
    reply(200, json::object());
  } else if (r.path == "/_fake/override" && r.method == "POST") {
    auto j = r.bodyJSON();
    if (!j.is_object()) {
      reply(400, {{"detail", "an override object, please"}});
    } else {
      overrides.push_back(overrideFromJSON(j));
      reply(200, json::object());
    }
  } else if (r.path == "/_fake/users" && r.method == "POST") {
    auto j = r.bodyJSON();
    if (!j.is_object() || !j.contains("token") || !j.contains("email")) {
      reply(400, {{"detail", "token and email, please"}});
    } else {
      // Same as addUser, inline to stay under the one lock.
      User u;
      u.id = state.newId();
      u.email = j.value("email", "");
      u.isOperator = j.value("operator", false);
      u.tenant = j.value("tenant", u.email);
      u.tenantId = u.id;
      for (const auto& other : state.users)
        if (other.tenant == u.tenant) u.tenantId = other.tenantId;
      state.users.push_back(u);
      Token t;
      t.id = state.newId();
      t.secret = j.value("token", "");
      t.userId = u.id;
      t.row = {{"id", t.id}, {"label", "test"}, {"user_email", u.email}, {"created_at", now()},
               {"expires_at", ""}, {"last_used_at", ""}, {"revoked_at", nullptr}, {"tenant_id", u.tenantId}};
      state.tokens[t.id] = t;
      reply(200, {{"id", u.id}, {"token_id", t.id}});
    }
  } else if (auto it = controls.find({r.method, r.path}); it != controls.end()) {
    Reply answer = it->second(state, r.bodyJSON());
    res.status = answer.status;
    if (answer.body) res.set_content(dump(*answer.body), answer.contentType);
  } else {
    reply(404, {{"detail", "Not Found"}});
  }
  return true;
}

void FakeControlPlane::Impl::respond(const httplib::Request& req, httplib::Response& res) {
  Recorded r;
  r.method = req.method;
  r.target = req.target;
  auto q = req.target.find('?');
  r.path = req.target.substr(0, q);
  r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;

  if (control(r, res)) return;

  std::optional<Override> o;
  {
    std::lock_guard lock(mu);
    journal.push_back(r);
    o = takeOverride(r);
  }
  if (o && o->delay.count() > 0) pause(o->delay);

  int status;
  std::string body;
  std::string contentType;
  if (o && o->body) {
    status = o->status;
    body = *o->body;
    contentType = o->contentType;
  } else {
    Reply reply;
    {
      std::lock_guard lock(mu);
      reply = dispatch(r);
    }
    status = reply.status;
    contentType = reply.contentType;
    if (reply.body)
      body = dump(*reply.body);
    else
      body = reply.raw;
  }
  res.status = status;
  if (o)
    for (const auto& [k, v] : o->headers) res.set_header(k, v);
  if (o && o->midBodyDelay.count() > 0 && body.size() > 1) {
    auto half = body.size() / 2;
    auto delay = o->midBodyDelay;
    res.set_content_provider(body.size(), contentType,
                             [this, body, half, delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(body.data(), half);
                                 pause(delay);
                                 sink.write(body.data() + half, body.size() - half);
                               }
                               return true;
                             });
    return;
  }
  if (!body.empty() || !contentType.empty()) res.set_content(body, contentType);
}

sys::Status makeTestCertificates(const std::filesystem::path& dir) {
  auto path = [&](const char* name) { return (dir / name).string(); };
  {
    std::ofstream ext(path("server.ext"));
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
    if (!ext.flush()) return sys::fail("test certificates: cannot write " + path("server.ext"));
  }
  std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Vorn Test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
       path("ca.key"), "-set_serial", "2", "-days", "2", "-out", path("server.pem"), "-extfile",
       path("server.ext")},
  };
  for (const auto& argv : steps) {
    sys::RunOptions opts;
    opts.argv = argv;
    opts.combineOutput = true;
    auto r = sys::run(sys::Context{}, opts);
    if (!r) return sys::fail(r.error().wrap("openssl"));
    if (!r->ok()) return sys::fail(fmt::format("openssl {}: {}: {}", argv[1], r->status(), r->out));
  }
  return {};
}

sys::Status FakeControlPlane::Impl::makeCertificates() {
  auto base = std::filesystem::temp_directory_path() / "vorn-fake-cp-XXXXXX";
  std::string tmpl = base.string();
  if (!mkdtemp(tmpl.data())) return sys::fail(sys::errnoError("mkdtemp", errno));
  tlsDir = tmpl;
  return makeTestCertificates(tlsDir);
}

// ---------------------------------------------------------------------------

FakeControlPlane::FakeControlPlane() : impl_(std::make_unique<Impl>()) { impl_->addBuiltins(*this); }

FakeControlPlane::~FakeControlPlane() {
  stop();
  if (!impl_->tlsDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->tlsDir, ec);
  }
}

sys::Status FakeControlPlane::start(bool https) {
  if (impl_->server) return sys::fail("fake control plane: already started");
  impl_->https = https;
  if (https) {
    if (auto st = impl_->makeCertificates(); !st) return st;
    auto cert = (impl_->tlsDir / "server.pem").string();
    auto key = (impl_->tlsDir / "server.key").string();
    auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server->is_valid()) return sys::fail("fake control plane: TLS server did not take its certificate");
    impl_->server = std::move(server);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& svr = *impl_->server;
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_tcp_nodelay(true);
  // An idle keep-alive connection holds a worker (and stop()) until this runs out.
  svr.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->respond(req, res); };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Patch(".*", handler);
  svr.Delete(".*", handler);
  svr.Options(".*", handler);
  impl_->stopping = false;
  impl_->port = svr.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    impl_->server.reset();
    return sys::fail("fake control plane: cannot listen on 127.0.0.1");
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl_->thread = std::thread([&svr, ended] {
    svr.listen_after_bind();
    *ended = true;
  });
  // stop() only reaches a server whose accept loop runs: wait for it.
  while (!svr.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void FakeControlPlane::stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->waitMu);
    impl_->stopping = true;
  }
  impl_->waitCv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

std::string FakeControlPlane::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->https ? "https" : "http", impl_->port);
}

int FakeControlPlane::port() const { return impl_->port; }

std::string FakeControlPlane::caFile() const {
  return impl_->https ? (impl_->tlsDir / "ca.pem").string() : "";
}

FakeControlPlane::User FakeControlPlane::addUser(const std::string& token, const std::string& email,
                                                 bool isOperator, const std::string& tenant) {
  std::lock_guard lock(impl_->mu);
  auto& s = impl_->state;
  User u;
  u.id = s.newId();
  u.email = email;
  u.isOperator = isOperator;
  u.tenant = tenant.empty() ? email : tenant;
  u.tenantId = u.id;
  for (const auto& other : s.users)
    if (other.tenant == u.tenant) u.tenantId = other.tenantId;
  s.users.push_back(u);
  Token t;
  t.id = s.newId();
  t.secret = token;
  t.userId = u.id;
  t.row = {{"id", t.id}, {"label", "test"}, {"user_email", email}, {"created_at", now()},
           {"expires_at", ""}, {"last_used_at", ""}, {"revoked_at", nullptr}, {"tenant_id", u.tenantId}};
  s.tokens[t.id] = t;
  return u;
}

void FakeControlPlane::route(const std::string& method, const std::string& pattern, Handler handler,
                             Access access) {
  if (access == Access::User && pattern.starts_with("/v1/admin/")) access = Access::Operator;
  if (access == Access::User && pattern == "/v1/admin") access = Access::Operator;
  Impl::Route r;
  r.method = method;
  for (auto seg : splitPath(pattern)) r.pattern.emplace_back(seg);
  r.handler = std::move(handler);
  r.access = access;
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(std::move(r));
}

void FakeControlPlane::override(Override o) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides.push_back(std::move(o));
}

void FakeControlPlane::control(const std::string& method, const std::string& path, Control handler) {
  std::lock_guard lock(impl_->mu);
  impl_->controls[{method, path}] = std::move(handler);
}

void FakeControlPlane::clearOverrides() {
  std::lock_guard lock(impl_->mu);
  impl_->overrides.clear();
}

std::vector<FakeControlPlane::Recorded> FakeControlPlane::journal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

void FakeControlPlane::clearJournal() {
  std::lock_guard lock(impl_->mu);
  impl_->journal.clear();
}

FakeControlPlane::Recorded FakeControlPlane::last() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal.empty() ? Recorded{} : impl_->journal.back();
}

std::unique_lock<std::mutex> FakeControlPlane::lockState() { return std::unique_lock(impl_->mu); }
FakeControlPlane::State& FakeControlPlane::stateRef() { return impl_->state; }

std::string FakeControlPlane::bucketOf(const User& u) { return "vorn-bucket-" + std::to_string(u.tenantId); }

json FakeControlPlane::addVolume(const std::string& token, const std::string& name, std::int64_t sizeBytes,
                                 const std::string& presentation) {
  std::lock_guard lock(impl_->mu);
  auto& s = impl_->state;
  std::int64_t tenant = -1;
  for (const auto& [id, t] : s.tokens)
    if (t.secret == token)
      if (auto* u = s.userById(t.userId)) tenant = u->tenantId;
  auto id = s.newId();
  json v = {{"id", id},
            {"name", name},
            {"size_bytes", sizeBytes},
            {"presentation_type", presentation},
            {"encryption", nullptr},
            {"nbd_device", fmt::format("nbd{}", id)},
            {"created_at", now()},
            {"storage_target_id", nullptr},
            {"tenant_id", tenant}};
  s.volumes[id] = v;
  return v;
}

// ---------------------------------------------------------------------------
// The built-in routes: identity, tokens, enrolment, volumes, deleted volumes,
// resizing, recoveries, views, exports and a few operator lists.

void FakeControlPlane::Impl::addBuiltins(FakeControlPlane& fake) {
  using A = Access;
  auto R = [&](const char* method, const char* pattern, Handler h, A access = A::User) {
    fake.route(method, pattern, std::move(h), access);
  };

  auto identity = [](const Call& c) {
    return json{{"email", c.user->email},
                {"is_admin", c.user->isOperator},
                {"tenant_name", c.user->tenant},
                {"tenant_id", c.user->tenantId},
                {"token_id", c.token ? c.token->id : 0},
                {"purchased_capacity_bytes", kPlanCapacityBytes}};
  };
  auto newToken = [](State& s, const User& u, const std::string& label, int days) {
    Token t;
    t.id = s.newId();
    t.secret = randomSecret("vt_", t.id);
    t.userId = u.id;
    auto expires = days > 0 ? isoTime(Clock::now() + std::chrono::hours(24 * days)) : "";
    t.row = {{"id", t.id}, {"label", label}, {"user_email", u.email}, {"created_at", now()},
             {"expires_at", expires}, {"last_used_at", ""}, {"revoked_at", nullptr}, {"tenant_id", u.tenantId}};
    s.tokens[t.id] = t;
    return t;
  };
  auto liveVolume = [](Call& c, std::int64_t id) -> json* {
    auto it = c.state.volumes.find(id);
    return it != c.state.volumes.end() && c.owns(it->second) ? &it->second : nullptr;
  };
  auto nameTaken = [](const Call& c, const std::string& name) {
    for (const auto& [id, v] : c.state.volumes)
      if (c.owns(v) && v.value("name", "") == name) return true;
    return false;
  };

  // --- identity and account
  R("GET", "/v1/version", [](Call&) { return Reply::ok({{"build", "fake"}}); }, A::Public);
  R("POST", "/v1/auth/whoami", [identity](Call& c) { return Reply::ok(identity(c)); });
  R("GET", "/v1/account", [](Call& c) {
    std::int64_t count = 0, bytes = 0;
    for (const auto& [id, v] : c.state.volumes)
      if (c.owns(v)) ++count, bytes += v.value("size_bytes", std::int64_t{0});
    return Reply::ok({{"email", c.user->email}, {"tenant", c.user->tenant}, {"name", c.user->tenant},
                      {"volumes", count}, {"bytes", bytes}, {"allocated_bytes", bytes},
                      {"bucket", FakeControlPlane::bucketOf(*c.user)}, {"state", "active"}, {"plan", kPlan},
                      {"purchased_capacity_bytes", kPlanCapacityBytes},
                      {"capacity_gb", kPlanCapacityBytes / (std::int64_t{1} << 30)}});
  });

  // --- API tokens
  R("GET", "/v1/auth/tokens", [](Call& c) {
    json out = json::array();
    for (const auto& [id, t] : c.state.tokens)
      if (c.owns(t.row)) out.push_back(t.row);
    return Reply::ok(out);
  });
  R("POST", "/v1/auth/tokens", [newToken](Call& c) {
    auto b = c.body();
    int days = b.contains("expires_in_days") && b["expires_in_days"].is_number() ? b["expires_in_days"].get<int>() : 0;
    auto t = newToken(c.state, *c.user, b.value("label", ""), days);
    return Reply::ok({{"token", t.secret}, {"id", t.id}, {"expires_at", t.row["expires_at"]}});
  });
  R("DELETE", "/v1/auth/tokens/{token_id}", [](Call& c) {
    auto it = c.state.tokens.find(c.idParam("token_id"));
    if (it == c.state.tokens.end() || !c.owns(it->second.row)) return Reply::error(404, "no such token");
    it->second.revoked = true;
    it->second.row["revoked_at"] = now();
    return Reply::ok({{"revoked", it->first}});
  });
  R("DELETE", "/v1/auth/tokens/{token_id}/record", [](Call& c) {
    auto it = c.state.tokens.find(c.idParam("token_id"));
    if (it == c.state.tokens.end() || !c.owns(it->second.row)) return Reply::error(404, "no such token");
    if (!it->second.revoked) return Reply::error(409, "token is still active: revoke it first");
    c.state.tokens.erase(it);
    return Reply::ok(json::object());
  });
  R("POST", "/v1/auth/tokens/prune", [](Call& c) {
    int removed = 0;
    for (auto it = c.state.tokens.begin(); it != c.state.tokens.end();) {
      if (c.owns(it->second.row) && it->second.revoked) {
        it = c.state.tokens.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return Reply::ok({{"removed", removed}});
  });

  // --- enrolment
  addEnrolmentRoutes(fake);  // minting codes (enrolment_routes.cpp)
  R("POST", "/v1/auth/enroll", [newToken](Call& c) {
    auto b = c.body();
    auto it = c.state.enrolCodes.find(b.value("code", ""));
    if (it == c.state.enrolCodes.end()) return Reply::error(404, "unknown or used enrolment code");
    const User* u = c.state.userById(it->second.value("user_id", std::int64_t{0}));
    c.state.enrolCodes.erase(it);
    if (!u) return Reply::error(404, "unknown or used enrolment code");
    json out = {{"email", u->email}, {"is_admin", u->isOperator}, {"tenant_name", u->tenant}};
    auto kinds = b.contains("kinds") && b["kinds"].is_array() ? b["kinds"] : json::array();
    for (const auto& k : kinds) {
      if (!k.is_string()) continue;
      auto kind = k.get<std::string>();
      auto t = newToken(c.state, *u, kind + ":" + b.value("hostname", ""), 90);
      out[kind] = {{"token", t.secret}, {"id", t.id}, {"expires_at", t.row["expires_at"]},
                   {"email", u->email}, {"is_admin", u->isOperator}, {"tenant_name", u->tenant}};
    }
    return Reply::ok(out);
  }, A::Public);

  // --- volumes
  R("GET", "/v1/volumes", [](Call& c) { return Reply::ok(recordsOf(c.state.volumes, c)); });
  R("POST", "/v1/volumes", [nameTaken](Call& c) {
    auto b = c.body();
    auto name = b.value("name", "");
    json problems = json::array();
    if (name.empty()) problems.push_back({{"loc", {"body", "name"}}, {"msg", "field required"}});
    if (!b.contains("size_bytes") || !b["size_bytes"].is_number() || b["size_bytes"].get<double>() <= 0)
      problems.push_back({{"loc", {"body", "size_bytes"}}, {"msg", "must be positive"}});
    if (!problems.empty()) return Reply::with(422, {{"detail", problems}});
    if (nameTaken(c, name)) return Reply::error(409, "a volume named " + name + " already exists");
    auto id = c.state.newId();
    json v = {{"id", id},
              {"name", name},
              {"size_bytes", b["size_bytes"]},
              {"presentation_type", b.value("presentation_type", "nfs")},
              // No encryption asked for (the key left out, or null) is none.
              {"encryption", b.contains("encryption") && !b["encryption"].is_null() ? b["encryption"] : json("none")},
              {"nbd_device", fmt::format("nbd{}", id)},
              {"created_at", now()},
              {"storage_target_id", b.contains("storage_target_id") ? b["storage_target_id"] : json(nullptr)},
              {"tenant_id", c.user->tenantId}};
    for (const char* k : {"compression", "compression_level", "writeback_profile", "reclaim"})
      if (b.contains(k)) v[k] = b[k];
    c.state.volumes[id] = v;
    return Reply::ok(v);
  });
  R("GET", "/v1/volumes/{volume_id}/status", [liveVolume](Call& c) {
    auto* v = liveVolume(c, c.idParam("volume_id"));
    if (!v) return Reply::error(404, "volume not found");
    return Reply::ok({{"volume", *v}});
  });
  R("DELETE", "/v1/volumes/{volume_id}", [liveVolume](Call& c) {
    auto id = c.idParam("volume_id");
    auto* v = liveVolume(c, id);
    if (!v) return Reply::error(404, "volume not found");
    json d = *v;
    d["deleted_at"] = now();
    if (c.query("storage_gone") == "1") d["storage_gone"] = true;
    c.state.deleted[id] = d;
    c.state.volumes.erase(id);
    c.state.views.erase(id);
    return Reply::ok({{"id", id}, {"name", d["name"]}, {"deleted_at", d["deleted_at"]}});
  });
  R("GET", "/v1/volumes/deleted/list", [](Call& c) {
    return Reply::ok({{"deleted_volumes", recordsOf(c.state.deleted, c)}});
  });
  R("POST", "/v1/volumes/deleted/{volume_id}/restore", [nameTaken](Call& c) {
    auto id = c.idParam("volume_id");
    auto it = c.state.deleted.find(id);
    if (it == c.state.deleted.end() || !c.owns(it->second)) return Reply::error(404, "no deleted volume " + c.param("volume_id"));
    json v = it->second;
    if (nameTaken(c, v.value("name", ""))) return Reply::error(409, "a volume named " + v.value("name", "") + " already exists");
    v.erase("deleted_at");
    v.erase("storage_gone");
    if (auto t = c.body().value("presentation_type", ""); !t.empty()) v["presentation_type"] = t;
    c.state.volumes[id] = v;
    c.state.deleted.erase(it);
    return Reply::ok(v);
  });
  auto purge = [](Call& c) {
    auto it = c.state.deleted.find(c.idParam("volume_id"));
    if (it == c.state.deleted.end() || !c.owns(it->second)) return Reply::error(404, "no deleted volume " + c.param("volume_id"));
    c.state.deleted.erase(it);
    return Reply::ok({{"purged", c.idParam("volume_id")}});
  };
  R("DELETE", "/v1/volumes/deleted/{volume_id}/data", purge);
  R("DELETE", "/v1/volumes/deleted/{volume_id}/data/records-only", purge);
  R("POST", "/v1/volumes/rediscover", [](Call&) {
    return Reply::ok({{"added", json::array()}, {"source", json::object()}, {"corrected", json::array()}, {"known", json::array()}});
  });
  for (const char* verb : {"grow", "shrink"}) {
    bool grow = std::string_view(verb) == "grow";
    R("POST", fmt::format("/v1/volumes/{{volume_id}}/{}", verb).c_str(), [liveVolume, grow](Call& c) {
      auto* v = liveVolume(c, c.idParam("volume_id"));
      if (!v) return Reply::error(404, "volume not found");
      auto b = c.body();
      if (!b.contains("size_bytes") || !b["size_bytes"].is_number())
        return Reply::with(422, {{"detail", {{{"loc", {"body", "size_bytes"}}, {"msg", "field required"}}}}});
      auto size = b["size_bytes"].get<double>();
      auto old = (*v)["size_bytes"].get<double>();
      if (grow ? size <= old : size >= old)
        return Reply::error(409, grow ? "a volume only grows to a larger size" : "a volume only shrinks to a smaller size");
      (*v)["size_bytes"] = b["size_bytes"];
      return Reply::ok({{"volume", *v}, {"state", "resizing"}});
    });
  }

  // --- recoveries
  R("POST", "/v1/volumes/{volume_id}/restore", [liveVolume](Call& c) {
    auto* v = liveVolume(c, c.idParam("volume_id"));
    if (!v) return Reply::error(404, "volume not found");
    auto b = c.body();
    auto id = c.state.newId();
    json rec = {{"id", id},
                {"name", b.value("recovery_name", "")},
                {"recovery_of_volume_id", (*v)["id"]},
                {"rewind_to", b.value("timestamp", "")},
                {"state", "hydrating"},
                {"hydration_pct", 0},
                {"stored_bytes", 0},
                {"share", b.value("recovery_name", "")},
                {"tenant_id", c.user->tenantId}};
    c.state.recoveries[id] = rec;
    return Reply::ok({{"output", fmt::format("restore of {} to {} started as recovery volume {} (id {})",
                                             (*v)["name"].get<std::string>(), rec["rewind_to"].get<std::string>(),
                                             rec["name"].get<std::string>(), id)},
                      {"recovery", rec}});
  });
  R("GET", "/v1/recoveries", [](Call& c) { return Reply::ok({{"recoveries", recordsOf(c.state.recoveries, c)}}); });
  R("GET", "/v1/volumes/{volume_id}/recoveries", [liveVolume](Call& c) {
    auto id = c.idParam("volume_id");
    if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
    json out = json::array();
    for (const auto& [rid, r] : c.state.recoveries)
      if (c.owns(r) && r.value("recovery_of_volume_id", std::int64_t{-1}) == id) out.push_back(r);
    return Reply::ok({{"recoveries", out}});
  });
  R("POST", "/v1/recoveries/{recovery_id}/promote", [nameTaken](Call& c) {
    auto it = c.state.recoveries.find(c.idParam("recovery_id"));
    if (it == c.state.recoveries.end() || !c.owns(it->second)) return Reply::error(404, "no recovery " + c.param("recovery_id"));
    auto name = c.body().value("new_name", "");
    if (name.empty()) return Reply::with(422, {{"detail", {{{"loc", {"body", "new_name"}}, {"msg", "field required"}}}}});
    if (nameTaken(c, name)) return Reply::error(409, "a volume named " + name + " already exists");
    const json& src = c.state.volumes.count(it->second.value("recovery_of_volume_id", std::int64_t{-1}))
                          ? c.state.volumes[it->second["recovery_of_volume_id"].get<std::int64_t>()]
                          : json::object();
    auto id = c.state.newId();
    json v = {{"id", id},
              {"name", name},
              {"size_bytes", src.value("size_bytes", std::int64_t{0})},
              {"presentation_type", src.value("presentation_type", "nfs")},
              {"encryption", src.contains("encryption") ? src["encryption"] : json(nullptr)},
              {"nbd_device", fmt::format("nbd{}", id)},
              {"created_at", now()},
              {"storage_target_id", nullptr},
              {"tenant_id", c.user->tenantId}};
    c.state.volumes[id] = v;
    c.state.recoveries.erase(it);
    return Reply::ok({{"name", name}, {"id", id}});
  });
  R("DELETE", "/v1/recoveries/{recovery_id}", [](Call& c) {
    auto it = c.state.recoveries.find(c.idParam("recovery_id"));
    if (it == c.state.recoveries.end() || !c.owns(it->second)) return Reply::error(404, "no recovery " + c.param("recovery_id"));
    c.state.recoveries.erase(it);
    return Reply::ok(json::object());
  });

  // --- views
  R("GET", "/v1/volumes/{volume_id}/views", [liveVolume](Call& c) {
    auto id = c.idParam("volume_id");
    if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
    json out = json::array();
    for (const auto& v : c.state.views[id]) out.push_back(v);
    return Reply::ok({{"views", out}});
  });
  R("POST", "/v1/volumes/{volume_id}/views", [liveVolume](Call& c) {
    auto id = c.idParam("volume_id");
    if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
    auto b = c.body();
    auto name = b.value("name", "");
    if (name.empty()) return Reply::with(422, {{"detail", {{{"loc", {"body", "name"}}, {"msg", "field required"}}}}});
    auto& list = c.state.views[id];
    auto it = std::find_if(list.begin(), list.end(), [&](const json& v) { return v.value("name", "") == name; });
    if (it != list.end() && it->value("open", false)) return Reply::error(409, "view " + name + " is already open");
    json view = {{"name", name}, {"point_in_time", b.value("timestamp", "")}, {"open", true},
                 {"share", name}, {"nfs_pseudo", "/views/" + name}, {"iscsi_target", ""}};
    if (it != list.end())
      *it = view;
    else
      list.push_back(view);
    return Reply::ok({{"output", "view " + name + " is open at " + view["point_in_time"].get<std::string>()}, {"view", view}});
  });
  R("POST", "/v1/volumes/{volume_id}/views/prune", [liveVolume](Call& c) {
    auto id = c.idParam("volume_id");
    if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
    auto& list = c.state.views[id];
    auto before = list.size();
    std::erase_if(list, [](const json& v) { return !v.value("open", false); });
    return Reply::ok({{"output", fmt::format("forgot {} closed view(s)", before - list.size())}});
  });
  for (const char* action : {"release", "forget"}) {
    bool release = std::string_view(action) == "release";
    R("POST", fmt::format("/v1/volumes/{{volume_id}}/views/{{name}}/{}", action).c_str(), [liveVolume, release](Call& c) {
      auto id = c.idParam("volume_id");
      if (!liveVolume(c, id)) return Reply::error(404, "volume not found");
      auto& list = c.state.views[id];
      auto name = c.param("name");
      auto it = std::find_if(list.begin(), list.end(), [&](const json& v) { return v.value("name", "") == name; });
      if (it == list.end()) return Reply::error(404, "no view named " + name);
      if (release) {
        (*it)["open"] = false;
        return Reply::ok({{"output", "view " + name + " released"}});
      }
      if (it->value("open", false)) return Reply::error(409, "view " + name + " is open: release it first");
      list.erase(it);
      return Reply::ok({{"output", "view " + name + " forgotten"}});
    });
  }

  addHistoryRoutes(fake);
  addStoreRoutes(fake);
  addAccountRoutes(fake);
  addExportRoutes(fake);
  addAdminRoutes(fake);

  // --- exports: one job per volume
  R("GET", "/v1/volumes/{volume_id}/export", [](Call& c) {
    auto it = c.state.exports.find(c.idParam("volume_id"));
    if (it == c.state.exports.end() || !c.owns(it->second)) return Reply::error(404, "no export of this volume");
    return Reply::ok(it->second);
  });
  R("POST", "/v1/volumes/{volume_id}/export", [liveVolume](Call& c) {
    auto id = c.idParam("volume_id");
    json* v = liveVolume(c, id);
    if (!v) {
      auto d = c.state.deleted.find(id);
      if (d == c.state.deleted.end() || !c.owns(d->second)) return Reply::error(404, "volume not found");
      v = &d->second;
    }
    if (c.state.exports.count(id)) return Reply::error(409, "an export of this volume already exists: remove it first");
    auto b = c.body();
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
  R("DELETE", "/v1/volumes/{volume_id}/export", [](Call& c) {
    auto it = c.state.exports.find(c.idParam("volume_id"));
    if (it == c.state.exports.end() || !c.owns(it->second)) return Reply::error(404, "no export of this volume");
    c.state.exports.erase(it);
    return Reply::ok(json::object());
  });

  // --- operator lists
  R("GET", "/v1/admin/exports", [](Call& c) {
    json out = json::array();
    for (const auto& [id, job] : c.state.exports) out.push_back(job);
    return Reply::ok({{"exports", out}});
  });
  R("GET", "/v1/admin/hubs", [](Call&) { return Reply::ok({{"hubs", json::array()}}); });
}

}  // namespace vorn::fakes
