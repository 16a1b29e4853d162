// A fake control plane for tests: a real HTTP (or HTTPS) server on
// 127.0.0.1 and a free port, with users, state for the main paths, a
// journal of every request and scripted answers.
//
//   FakeControlPlane fake;
//   fake.addUser("tok-op", "ops@example.com", true);
//   fake.start();                               // or start(true) for HTTPS; caFile() trusts it
//   ... point the client at fake.url() ...
//   auto j = fake.journal();                    // what arrived, byte for byte
//   fake.override({.method = "GET", .path = "/v1/volumes", .status = 500, .body = ""});
//
// Seeded once, reset between cases in memory (nothing sent over HTTP):
//   auto seeded = fake.snapshot();
//   ... a case ...
//   fake.restore(*seeded);                      // state, journal, overrides ... as they were
//
// Adding a route (newest registration wins, so a test can replace a built-in):
//   fake.route("GET", "/v1/things/{id}", [](FakeControlPlane::Call& c) {
//     return FakeControlPlane::Reply::ok({{"id", c.param("id")}});
//   });
// Every handler runs with the state locked; c.state is the one State.
// "/v1/admin/..." routes answer 404 to a customer; routes need a known token
// unless registered with Access::Public.
//
// Control endpoints for tests in other languages (never journaled, no token):
//   GET /_fake/journal, DELETE /_fake/journal, POST /_fake/override (an
//   Override as JSON: method, path, status, body, content_type, headers,
//   delay_ms, mid_body_delay_ms, times), POST /_fake/users {token, email, operator},
//   and those added with control().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/sys/error.hpp"

namespace vorn::fakes {

using json = nlohmann::json;

// The moment now as the service writes it: "2026-09-20T08:00:00Z".
std::string utcNow();

// A test CA and a server certificate it signed for 127.0.0.1 and localhost,
// made with the openssl program in dir (which exists): ca.pem, ca.key,
// server.pem, server.key. Both last two days.
sys::Status makeTestCertificates(const std::filesystem::path& dir);

class FakeControlPlane {
 public:
  // One request as it arrived.
  struct Recorded {
    std::string method;
    std::string target;  // the request line's target, as sent
    std::string path;    // raw, as sent (percent escapes kept)
    std::string query;   // raw, without "?"; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // every header line
    std::string body;    // raw bytes
    std::string answer;  // the answer's body as sent (filled once it is known)

    // First value of a header (case-insensitive name), "" when absent.
    std::string header(std::string_view name) const;
    // How many lines carry that header.
    std::size_t headerCount(std::string_view name) const;
    bool hasHeader(std::string_view name) const { return headerCount(name) > 0; }
    // The body parsed as JSON (discarded value when it is not JSON).
    json bodyJSON() const;
  };

  // A scripted answer for the next `times` requests that match. An empty
  // method or path matches any; a path ending in "*" matches by prefix.
  // Without a body the matching route answers as usual, after the delays.
  struct Override {
    std::string method{};
    std::string path{};
    int status = 200;
    std::optional<std::string> body{};          // raw answer bytes
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Location", "..."}
    std::chrono::milliseconds delay{0};         // before the answer headers
    std::chrono::milliseconds midBodyDelay{0};  // after half of the body
    int times = 1;

    // The detail shapes of error answers.
    static Override detailText(int status, std::string_view detail);      // {"detail": "..."}
    static Override detailList(int status, const json& items);            // {"detail": [...]}
    static Override detailValue(int status, const json& detail);          // {"detail": <any>}
    static Override html(int status, std::size_t bytes);                  // text/html page of that size
    static Override empty(int status);                                    // no body at all
    static Override raw(int status, std::string body, std::string contentType = "text/plain");
    static Override redirect(int status, std::string location);
    static Override delayed(std::chrono::milliseconds delay);             // route answers, late
  };

  struct User {
    std::int64_t id = 0;
    std::string email;
    bool isOperator = false;
    std::int64_t tenantId = 0;
    std::string tenant;
    std::string approval = "approved";  // pending, approved or rejected
  };

  struct Token {
    std::int64_t id = 0;
    std::string secret;
    std::int64_t userId = 0;
    json row;  // as GET /v1/auth/tokens lists it
    bool revoked = false;
  };

  // Everything the built-in routes keep. Records are the JSON objects the
  // service would send; a record's "tenant_id" ties it to its owner.
  struct State {
    std::int64_t nextId = 1;
    std::vector<User> users;
    std::map<std::int64_t, Token> tokens;           // by id
    std::map<std::int64_t, json> volumes;           // live, by id
    std::map<std::int64_t, json> deleted;           // deleted volumes, by id
    std::map<std::int64_t, json> recoveries;        // by id
    std::map<std::int64_t, std::vector<json>> views;  // by volume id
    std::map<std::int64_t, json> exports;           // one job per volume id
    std::map<std::int64_t, json> stores;            // the customers' own S3 stores, by id
    std::map<std::string, json> recoveryKeys;       // closed accounts' storage, by unspent key
    std::map<std::string, json> enrolCodes;         // unused codes, by code

    std::int64_t newId() { return nextId++; }
    const User* userById(std::int64_t id) const;
  };

  // What a handler sees of one request.
  struct Call {
    State& state;
    const User* user;   // nullptr on public routes without a (known) token
    const Token* token;
    const Recorded& request;
    std::map<std::string, std::string> params;  // path placeholders, percent-decoded

    std::string param(const std::string& name) const;
    std::int64_t idParam(const std::string& name) const;  // -1 when not a number
    // First value of a query key (form-decoded), "" when absent.
    std::string query(std::string_view key) const;
    std::vector<std::string> queryAll(std::string_view key) const;
    // The body as a JSON object (an empty object when it is not one).
    json body() const;
    // The records of the caller's tenant.
    bool owns(const json& record) const;
  };

  struct Reply {
    int status = 200;
    std::optional<json> body;  // absent: no body
    std::string raw;           // used when body is absent and raw is not empty
    std::string contentType = "application/json";

    static Reply ok(json body) { return Reply{200, std::move(body), {}, "application/json"}; }
    static Reply with(int code, json body) { return Reply{code, std::move(body), {}, "application/json"}; }
    static Reply noContent() { return Reply{204, std::nullopt, {}, ""}; }
    static Reply error(int code, std::string_view detail) {
      return Reply{code, json{{"detail", detail}}, {}, "application/json"};
    }
  };

  using Handler = std::function<Reply(Call&)>;
  enum class Access { Public, User, Operator };

  FakeControlPlane();
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  // Listens on 127.0.0.1 and a free port. With https, a CA and a server
  // certificate for 127.0.0.1 and localhost are made with the openssl
  // program in a temporary folder first.
  sys::Status start(bool https = false);
  void stop();

  std::string url() const;      // "http://127.0.0.1:<port>" (https:// with TLS)
  int port() const;
  std::string caFile() const;   // PEM of the CA that signed the server certificate ("" without TLS)

  // A user with a token of its own; the tenant defaults to one per user.
  User addUser(const std::string& token, const std::string& email, bool isOperator,
               const std::string& tenant = "");

  // Registers a route; a pattern is a path whose "{name}" segments match any
  // one segment. Paths under /v1/admin/ need an operator unless Access says otherwise.
  void route(const std::string& method, const std::string& pattern, Handler handler,
             Access access = Access::User);

  void override(Override o);
  void clearOverrides();

  // Changes every JSON answer of the routes before it is sent (not scripted
  // answers); runs with the state locked. An empty function stops it.
  using Rewrite = std::function<void(const Recorded& request, json& body)>;
  void rewriteAnswers(Rewrite f);

  // Adds a control endpoint at an exact path under /_fake/: no token, never
  // journaled; the handler runs with the state locked and gets the body as
  // JSON (discarded when it is not JSON).
  using Control = std::function<Reply(State&, const json& body)>;
  void control(const std::string& method, const std::string& path, Control handler);

  std::vector<Recorded> journal() const;
  void clearJournal();
  // The last recorded request (an empty record when there is none).
  Recorded last() const;

  // Runs f with the state locked.
  template <class F>
  auto withState(F&& f) {
    auto lock = lockState();
    return f(stateRef());
  }

  // Everything the fake holds as it stands: its State, journal, scripted
  // answers, answer rewrite, routes and controls, and the records of the
  // routes that keep their own beside State (HubRoutes, ApplianceReplies ...,
  // each through keep()). restore() puts all of it back, so that a test seeds
  // once and starts each case from the same fake. The server, its address and
  // its certificates stay as they are. Not while a request is being answered.
  struct Snapshot;
  std::shared_ptr<const Snapshot> snapshot() const;
  void restore(const Snapshot& s);

  // For routes that keep records beside State: snapshot() calls `save` (with
  // the state locked), which returns what restore() calls (with the state
  // locked) to put those records back as they were.
  using Keeper = std::function<std::function<void()>()>;
  void keep(Keeper save);

  // The storage bucket of a user's account ("vorn-bucket-<tenant id>").
  static std::string bucketOf(const User& u);

  // A live volume owned by the user with `token`, as POST /v1/volumes makes it.
  json addVolume(const std::string& token, const std::string& name, std::int64_t sizeBytes,
                 const std::string& presentation = "nfs");

 private:
  struct Impl;
  std::unique_lock<std::mutex> lockState();
  State& stateRef();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::fakes
