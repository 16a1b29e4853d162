#include "tests/fakes/control_plane/fake_control_plane.hpp"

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
#include "cli/internal/text/ascii.hpp"
#include "tests/fakes/control_plane/account_routes.hpp"
#include "tests/fakes/control_plane/admin_routes.hpp"
#include "tests/fakes/control_plane/enrolment_routes.hpp"
#include "tests/fakes/control_plane/export_routes.hpp"
#include "tests/fakes/control_plane/history_routes.hpp"
#include "tests/fakes/control_plane/hub_routes.hpp"
#include "tests/fakes/control_plane/recovery_routes.hpp"
#include "tests/fakes/control_plane/route_helpers.hpp"
#include "tests/fakes/control_plane/store_routes.hpp"
#include "tests/fakes/control_plane/token_routes.hpp"
#include "tests/fakes/control_plane/view_routes.hpp"
#include "tests/fakes/control_plane/volume_routes.hpp"

namespace vorn::fakes {

namespace {

using Clock = std::chrono::system_clock;

// plusIsSpace is set for query strings, where a plus stands for a space, and clear for path
// segments, where it is an ordinary character.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // "%2F" becomes a slash: both digits are read as hex, i moves past them and the loop steps
      // over the rest. A broken escape such as "%zz", or a percent sign with fewer than two
      // characters after it, is kept as it stands.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty segments are kept: "/v1/volumes" gives "", "v1" and "volumes", and a trailing slash adds
// one more empty segment, so it does not match the same pattern without the slash. The views point
// into p and last no longer than its text.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The comparison includes p.size() so that a path ending in a slash still yields its last, empty
  // segment.
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string now() { return isoTime(Clock::now()); }

// Invalid UTF-8 is replaced, where the default would throw. Journalled requests can hold arbitrary
// bytes, and the journal must still be printable as JSON.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string randomSecret(std::string_view prefix, std::int64_t id) {
  static std::atomic<unsigned> counter{0};
  // The id is followed by a dash, so two secrets with the same prefix differ whenever their ids
  // do.
  return fmt::format("{}{}-{:x}{:x}", prefix, id, static_cast<unsigned>(std::rand()), counter++);
}

}  // namespace

std::string isoTime(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string utcNow() { return now(); }

// ---------------------------------------------------------------------------
// Small pieces of the public records.

std::string FakeControlPlane::Recorded::header(std::string_view name) const {
  // Names are compared without regard to case and the first match wins. A missing header reads
  // like an empty one; headerCount() tells them apart.
  for (const auto& [k, v] : headers)
    if (text::iequalsASCII(k, name)) return v;
  return "";
}

std::size_t FakeControlPlane::Recorded::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& kv) { return text::iequalsASCII(kv.first, name); }));
}

// Malformed text gives a discarded value in place of an exception, so callers have to test
// is_object() before reading fields.
json FakeControlPlane::Recorded::bodyJSON() const { return json::parse(body, nullptr, false); }

// The pointer leads into the users vector. Adding a user may move the elements, so it must not be
// kept past that or past the lock.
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
  // Anything but plain digits gives -1, so "7x", "-5" and an empty segment let a route treat a
  // malformed id as an unknown one.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return -1;
  return std::stoll(s);
}

// For "a=1&b&a=2", the key "a" gives "1" and "2", and "b" gives one empty string. Keys and values
// are decoded only after the split, so an encoded & or = inside a value does not cut it.
std::vector<std::string> FakeControlPlane::Call::queryAll(std::string_view key) const {
  std::vector<std::string> out;
  std::string_view q = request.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (k == key) out.push_back(eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true));
    // Without this break, npos + 1 would wrap round to 0, nothing would be removed and the loop
    // would never end.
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
  // A missing, malformed or non-object body becomes an empty object, so handlers can use
  // contains() and value() without checking first.
  return v.is_object() ? v : json::object();
}

bool FakeControlPlane::Call::owns(const json& record) const {
  // False without a user, as on a public route called with no token. A record that has no
  // tenant_id reads as tenant -1.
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
// The page has exactly the length asked for. For 1000 bytes, filler is added until page and the
// 15-byte tail reach 1000, the page is cut to 985, and the tail completes it. Below 15 bytes the
// page is emptied and the last resize cuts the tail itself.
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
  // An empty string still counts as a body, so respond() sends this status and skips the route.
  // With the content type empty too, no content is set at all.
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
// Sets no body, so after the wait respond() still lets the route give its normal answer.
FakeControlPlane::Override FakeControlPlane::Override::delayed(std::chrono::milliseconds delay) {
  Override o;
  o.delay = delay;
  return o;
}

// ---------------------------------------------------------------------------

struct FakeControlPlane::Impl {
  // A pattern segment in braces, such as "{volume_id}", accepts any segment and passes it on under
  // that name; other segments must be equal.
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
  // The rewrite hook, the controls and the keepers are guarded by mu as well.
  Rewrite rewrite;
  std::map<std::pair<std::string, std::string>, Control> controls;  // by method and path
  std::vector<Keeper> keepers;

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  bool https = false;
  int port = 0;
  std::filesystem::path tlsDir;

  // Separate from mu, so that a delayed answer can wait without blocking other requests.
  std::mutex waitMu;
  std::condition_variable waitCv;
  bool stopping = false;

  // Sleeps for d, or less when the server stops.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(waitMu);
    // The predicate covers a stop that came before the wait began as well as wakeups without
    // cause.
    waitCv.wait_for(lock, d, [&] { return stopping; });
  }

  // The scheme must be written exactly "Bearer ", whose 7 characters are cut off. Revoked tokens
  // count as missing, while the expires_at of the row plays no part. The result points into the
  // state, so mu must be held while it is used.
  const Token* tokenFor(const Recorded& r) const {
    auto auth = r.header("Authorization");
    if (!auth.starts_with("Bearer ")) return nullptr;
    auto secret = auth.substr(7);
    for (const auto& [id, t] : state.tokens)
      if (t.secret == secret && !t.revoked) return &t;
    return nullptr;
  }

  // The oldest matching override wins. An empty method or path matches anything, and a trailing
  // star matches by prefix: "/v1/volumes*" covers "/v1/volumes/7". Call with mu held.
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
      // With times = 3, two requests get copies while the count falls to 2 and then 1; the third
      // takes the override itself and removes it. A count of 0 or less still serves one request.
      if (--it->times > 0) return *it;
      Override o = std::move(*it);
      overrides.erase(it);
      return o;
    }
    return std::nullopt;
  }

  Reply dispatch(const Recorded& r) {
    // The path is split before it is decoded, so an encoded slash stays inside its parameter and
    // does not change the number of segments.
    auto segs = splitPath(r.path);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method != r.method || it->pattern.size() != segs.size()) continue;
      // Fresh for each route, so a pattern that fails halfway leaves no parameters for the next
      // one.
      std::map<std::string, std::string> params;
      bool match = true;
      for (std::size_t i = 0; i < segs.size() && match; ++i) {
        const auto& p = it->pattern[i];
        // The size test leaves "{}" as literal text, since it holds no name.
        if (p.size() > 2 && p.front() == '{' && p.back() == '}')
          params[p.substr(1, p.size() - 2)] = percentDecode(segs[i], false);
        else
          match = p == segs[i];
      }
      if (!match) continue;
      // The token is looked at only after a route has matched: an unknown path gives 404 even
      // without a token, a known one 401. A refused request does not fall through to an older
      // route.
      const Token* token = tokenFor(r);
      const User* user = token ? state.userById(token->userId) : nullptr;
      if (it->access != Access::Public && !user)
        return Reply::error(401, "Invalid or missing API token");
      // An ordinary user gets the same answer as for a path that does not exist. user cannot be
      // null here, because the check above has already returned.
      if (it->access == Access::Operator && !user->isOperator) return Reply::error(404, "Not Found");
      // The call refers to the state and the request, so a handler must not keep it after
      // returning.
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
  // A string is sent as it stands and any other value as JSON text; "detail" wins if both are
  // given. With neither, the route still answers, and just the delay and the extra headers take
  // effect.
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
  // Pairs in an array keep repeated headers and their order, which an object keyed by name would
  // lose.
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  return {{"method", r.method}, {"target", r.target}, {"path", r.path}, {"query", r.query}, {"headers", headers}, {"body", r.body}};
}

}  // namespace

// Returns true when the request was for the fake itself and has been answered. respond() calls
// this before it journals, which keeps such requests out of the journal.
bool FakeControlPlane::Impl::control(const Recorded& r, httplib::Response& res) {
  if (!r.path.starts_with("/_fake/")) return false;
  auto reply = [&](int status, const json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
  };
  // Held to the end and not recursive, so the branches below work on the fields directly and must
  // not call public methods that lock.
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
      // Tenants are told apart by name. If the first user of a tenant has id 5, its tenantId is 5,
      // and later users naming the same tenant get 5 as well.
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
    // The built-in paths are tested first, so a handler registered for the same method and path
    // would not be reached. It gets the parsed body unchecked, a discarded value if the JSON is
    // malformed.
    Reply answer = it->second(state, r.bodyJSON());
    res.status = answer.status;
    if (answer.body) res.set_content(dump(*answer.body), answer.contentType);
  } else {
    reply(404, {{"detail", "Not Found"}});
  }
  return true;
}

// Runs on the server's worker threads, several at a time. mu is taken in short separate spans and
// is not held during either delay, so a slow answer does not hold up the rest.
void FakeControlPlane::Impl::respond(const httplib::Request& req, httplib::Response& res) {
  Recorded r;
  r.method = req.method;
  r.target = req.target;
  // Without a question mark q is npos and substr takes the whole target. The path stays encoded as
  // it was sent; dispatch() decodes the parameters.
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
  std::size_t entry = 0;
  {
    // Journalling comes before the delay and the answer, so a test can see a request that is still
    // waiting. Taking the override under the same lock keeps two simultaneous requests from both
    // using its last turn.
    std::lock_guard lock(mu);
    entry = journal.size();
    journal.push_back(r);
    o = takeOverride(r);
  }
  if (o && o->delay.count() > 0) pause(o->delay);

  int status;
  std::string body;
  std::string contentType;
  // The route handler does not run in this case, so the state stays unchanged, and the rewrite
  // hook is skipped.
  if (o && o->body) {
    status = o->status;
    body = *o->body;
    contentType = o->contentType;
  } else {
    Reply reply;
    {
      std::lock_guard lock(mu);
      reply = dispatch(r);
      // The hook edits the JSON in place before it is serialised; answers sent as raw text do not
      // pass through it.
      if (rewrite && reply.body) rewrite(r, *reply.body);
    }
    status = reply.status;
    contentType = reply.contentType;
    if (reply.body)
      body = dump(*reply.body);
    else
      body = reply.raw;
  }
  {
    std::lock_guard lock(mu);
    // The journal may have been cleared or restored while mu was free. The index is used only if
    // it is still in range and the entry has the same target.
    if (entry < journal.size() && journal[entry].target == r.target) journal[entry].answer = body;
  }
  res.status = status;
  // The headers are added even when the route supplied the body.
  if (o)
    for (const auto& [k, v] : o->headers) res.set_header(k, v);
  // The full length is announced, but the second half is held back. A body of 9 bytes goes out as
  // 4, the pause, then 5; a single byte cannot be split and is sent normally.
  if (o && o->midBodyDelay.count() > 0 && body.size() > 1) {
    auto half = body.size() / 2;
    auto delay = o->midBodyDelay;
    // The body is captured by copy because the provider runs after this function has returned.
    res.set_content_provider(body.size(), contentType,
                             [this, body, half, delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The first call writes everything, so a call at a later offset has
                               // nothing left to send.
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

// Makes a short-lived CA, a server key with its signing request, and the server certificate. The
// signing step comes last because it reads the CA's files, the request and server.ext.
sys::Status makeTestCertificates(const std::filesystem::path& dir) {
  auto path = [&](const char* name) { return (dir / name).string(); };
  {
    std::ofstream ext(path("server.ext"));
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
    // Flushing brings out a failed open or write here, before openssl reads the file.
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
    // openssl reports its errors on standard error; combining the streams puts them into the
    // failure message below.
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
  // Set before the certificates are made, so the destructor removes the directory even if openssl
  // fails.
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

// Returns once the server accepts connections, on a port the system picks. After stop() it can be
// started again with its state intact, usually on another port.
sys::Status FakeControlPlane::start(bool https) {
  if (impl_->server) return sys::fail("fake control plane: already started");
  impl_->https = https;
  if (https) {
    if (auto st = impl_->makeCertificates(); !st) return st;
    auto cert = (impl_->tlsDir / "server.pem").string();
    auto key = (impl_->tlsDir / "server.key").string();
    auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server->is_valid()) return sys::fail("fake control plane: TLS server did not take its certificate");
    // Stored only when the certificate was accepted, so a failure above leaves no server and
    // stop() has nothing to do.
    impl_->server = std::move(server);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& svr = *impl_->server;
  // A delayed answer occupies its worker for the whole wait, so the pool needs room for other
  // requests meanwhile. The server takes ownership of the pointer.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Small writes go out at once, which matters for the first half of a body that is paused midway.
  svr.set_tcp_nodelay(true);
  // An idle keep-alive connection holds a worker (and stop()) until this runs out.
  svr.set_keep_alive_timeout(1);
  // The handler holds a bare this, so the object must stay where it is until stop() has finished.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->respond(req, res); };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Patch(".*", handler);
  svr.Delete(".*", handler);
  svr.Options(".*", handler);
  // stop() leaves this true; without the reset, delays after a restart would end at once.
  impl_->stopping = false;
  impl_->port = svr.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    // Dropping the server allows another start() and turns stop() into a no-op.
    impl_->server.reset();
    return sys::fail("fake control plane: cannot listen on 127.0.0.1");
  }
  // Ends the wait below if the accept loop returns at once and is_running() never becomes true. It
  // is shared because the thread writes to it long after start() has returned.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl_->thread = std::thread([&svr, ended] {
    svr.listen_after_bind();
    *ended = true;
  });
  // stop() only reaches a server whose accept loop runs: wait for it.
  while (!svr.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// Paused answers are woken first, as their workers would otherwise sleep out the delay while the
// server waits for them. The thread uses a reference to the server, so it is joined before the
// server is freed.
void FakeControlPlane::stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->waitMu);
    // Set under waitMu, so that a waiter between its test and its sleep cannot miss the
    // notification.
    impl_->stopping = true;
  }
  impl_->waitCv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

// Takes no lock, so route handlers may call it. Before start() the port is 0.
std::string FakeControlPlane::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->https ? "https" : "http", impl_->port);
}

int FakeControlPlane::port() const { return impl_->port; }

std::string FakeControlPlane::caFile() const {
  return impl_->https ? (impl_->tlsDir / "ca.pem").string() : "";
}

// Adds the user together with one token whose secret the caller chooses. Without a tenant name the
// email serves as one, which gives the user a tenant of their own unless that name is already in
// use.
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
  // A route under /v1/admin/ registered for User is raised to Operator, while Public stays as
  // given. "/v1/admins" matches neither test and is left alone.
  if (access == Access::User && pattern.starts_with("/v1/admin/")) access = Access::Operator;
  if (access == Access::User && pattern == "/v1/admin") access = Access::Operator;
  Impl::Route r;
  r.method = method;
  // splitPath() returns views into pattern, so the segments are copied into strings that outlive
  // the call.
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

// The path must begin with /_fake/, since other requests never reach this table. Registering the
// same method and path again replaces the handler.
void FakeControlPlane::control(const std::string& method, const std::string& path, Control handler) {
  std::lock_guard lock(impl_->mu);
  impl_->controls[{method, path}] = std::move(handler);
}

void FakeControlPlane::clearOverrides() {
  std::lock_guard lock(impl_->mu);
  impl_->overrides.clear();
}

// An empty function turns rewriting off.
void FakeControlPlane::rewriteAnswers(Rewrite f) {
  std::lock_guard lock(impl_->mu);
  impl_->rewrite = std::move(f);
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
  // With nothing journalled yet, this is a blank record.
  return impl_->journal.empty() ? Recorded{} : impl_->journal.back();
}

// Copies of what mu guards, with one restore function per keeper in place of the keepers
// themselves. The server, its port and its certificates are not included.
struct FakeControlPlane::Snapshot {
  State state;
  std::vector<Impl::Route> routes;
  std::vector<Recorded> journal;
  std::vector<Override> overrides;
  Rewrite rewrite;
  std::map<std::pair<std::string, std::string>, Control> controls;
  std::vector<std::function<void()>> restorers;  // the keepers' records
};

std::shared_ptr<const FakeControlPlane::Snapshot> FakeControlPlane::snapshot() const {
  std::lock_guard lock(impl_->mu);
  auto s = std::make_shared<Snapshot>(Snapshot{impl_->state, impl_->routes, impl_->journal, impl_->overrides,
                                               impl_->rewrite, impl_->controls, {}});
  // Keepers run while mu is held, so their data belongs to the same moment as the state. They may
  // take locks of their own but not mu.
  for (const auto& save : impl_->keepers) s->restorers.push_back(save());
  return s;
}

// Everything is copied out of the snapshot, so it can be restored repeatedly, also while the
// server runs. Keepers added after the snapshot remain registered, but their data is left as it
// is.
void FakeControlPlane::restore(const Snapshot& s) {
  std::lock_guard lock(impl_->mu);
  impl_->state = s.state;
  impl_->routes = s.routes;
  impl_->journal = s.journal;
  impl_->overrides = s.overrides;
  impl_->rewrite = s.rewrite;
  impl_->controls = s.controls;
  for (const auto& put : s.restorers) put();
}

// save runs at each snapshot and returns the function that puts its data back.
void FakeControlPlane::keep(Keeper save) {
  std::lock_guard lock(impl_->mu);
  impl_->keepers.push_back(std::move(save));
}

// The caller must keep the returned lock for as long as it uses stateRef(), which does no locking
// itself.
std::unique_lock<std::mutex> FakeControlPlane::lockState() { return std::unique_lock(impl_->mu); }
FakeControlPlane::State& FakeControlPlane::stateRef() { return impl_->state; }

std::string FakeControlPlane::bucketOf(const User& u) { return "vorn-bucket-" + std::to_string(u.tenantId); }

json FakeControlPlane::addVolume(const std::string& token, const std::string& name, std::int64_t sizeBytes,
                                 const std::string& presentation) {
  std::lock_guard lock(impl_->mu);
  auto& s = impl_->state;
  // Remains -1 if no token has this secret; the volume is still added, under that tenant. Revoked
  // tokens are accepted here too.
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
  // The caller gets a copy; changing it does not change the stored volume.
  return v;
}

// ---------------------------------------------------------------------------
// What the built-in routes share.

json recordsOf(const std::map<std::int64_t, json>& m, const FakeControlPlane::Call& c) {
  // The map is ordered by id, and so is the answer.
  json out = json::array();
  for (const auto& [id, rec] : m)
    if (c.owns(rec)) out.push_back(rec);
  return out;
}

// Null for a missing volume and for one of another tenant alike. The pointer leads into the state,
// so changes made through it are kept, and it is valid until that volume is erased.
json* liveVolume(FakeControlPlane::Call& c, std::int64_t id) {
  auto it = c.state.volumes.find(id);
  return it != c.state.volumes.end() && c.owns(it->second) ? &it->second : nullptr;
}

// Names clash only within one tenant, and deleted volumes do not count because they sit in another
// map.
bool nameTaken(const FakeControlPlane::Call& c, const std::string& name) {
  for (const auto& [id, v] : c.state.volumes)
    if (c.owns(v) && v.value("name", "") == name) return true;
  return false;
}

// Works on the state it is given without locking, so the caller must already hold mu, as a route
// handler does. The secret is returned in the token and left out of row.
FakeControlPlane::Token newToken(FakeControlPlane::State& s, const FakeControlPlane::User& u,
                                 const std::string& label, int days) {
  FakeControlPlane::Token t;
  t.id = s.newId();
  t.secret = randomSecret("vt_", t.id);
  t.userId = u.id;
  // 90 days are 2160 hours from now; with 0 or less the expiry stays empty.
  auto expires = days > 0 ? isoTime(Clock::now() + std::chrono::hours(24 * days)) : "";
  t.row = {{"id", t.id}, {"label", label}, {"user_email", u.email}, {"created_at", now()},
           {"expires_at", expires}, {"last_used_at", ""}, {"revoked_at", nullptr}, {"tenant_id", u.tenantId}};
  s.tokens[t.id] = t;
  return t;
}

// ---------------------------------------------------------------------------
// The built-in routes, each resource's in its <resource>_routes.cpp. A later
// registration wins over an earlier one for the same request.

void FakeControlPlane::Impl::addBuiltins(FakeControlPlane& fake) {
  // The constructor calls this before any request can arrive. Registration goes through route(),
  // which locks mu itself, so mu must be free here. Tests register their routes afterwards and
  // therefore take precedence.
  addAccountRoutes(fake);    // version, identity, the account, closing and reclaiming it
  addTokenRoutes(fake);      // API tokens
  addEnrolmentRoutes(fake);  // minting and redeeming enrolment codes
  addVolumeRoutes(fake);     // volumes, deleted volumes, resizing
  addRecoveryRoutes(fake);   // recovery volumes
  addViewRoutes(fake);       // views of a volume at a point in time
  addHistoryRoutes(fake);    // retention policy, snapshots, restore points
  addStoreRoutes(fake);      // the customers' own S3 stores
  addExportRoutes(fake);     // a copy's price and the one export job per volume
  addAdminRoutes(fake);      // the operator's users, tenants, tokens and export jobs
  addHubRoutes(fake);        // the operator's hub list (empty)
}

}  // namespace vorn::fakes
