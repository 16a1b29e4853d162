// The forwarding table against the fake control plane: every row's verb, path
// (with escaping), query and body as the service receives them, and the error
// mapping of what comes back.
#include <gtest/gtest.h>

#include <regex>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/api/changes.hpp"
#include "tests/agent_e2e/harness.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::agenttest {
namespace {

using fakes::FakeControlPlane;

// The two accounts SetUp registers with the fake, the first as an operator and the second as a
// customer; tests match the Authorization header against these tokens to see whose session made a
// call.
constexpr const char* kOperatorToken = "tok-operator";
constexpr const char* kCustomerToken = "tok-customer";

// Placeholder values, and the path segment each must become.
struct Placeholder {
  // The JSON type matters as much as the value: a whole double, a large integer and a string must
  // each reach the path in the form given by segment.
  json value;
  std::string segment;
};
// Keyed by the names in a route's params. Callers look up with at(), which throws on an unknown
// name, so a route with a new placeholder needs an entry here before its tests can pass.
const std::map<std::string, Placeholder>& placeholders() {
  // The token_id value is 2^53 + 1, which a double cannot hold; passing through one would turn
  // ...993 into ...992. The store_id value holds characters that would end or split a path if left
  // bare, while the colon and @ in the other values stay as they are.
  static const std::map<std::string, Placeholder> m = {
      {"volume_id", {7, "7"}},
      {"name", {"a b/c", "a%20b%2Fc"}},
      {"site_id", {3.0, "3"}},
      {"job_id", {1000000.0, "1000000"}},  // a whole double, not 1e+06
      {"address", {"10.0.0.1:2222", "10.0.0.1:2222"}},
      {"token_id", {9007199254740993LL, "9007199254740993"}},
      {"user_id", {"u@x.io", "u@x.io"}},
      {"recovery_id", {11, "11"}},
      {"store_id", {"s;1,2?#", "s%3B1%2C2%3F%23"}},
  };
  return m;
}

// Builds a signed-in state by hand, without enrolling. The admin argument sets only what the agent
// believes about the account; what the fake believes comes from addUser, so the two must be kept
// in step.
std::shared_ptr<const agent::Session> sessionFor(const std::string& base, const std::string& token, bool admin) {
  api::Settings settings;
  settings.APIBase = base;
  settings.Token = token;
  auto client = api::New(settings, "vorn-agent/test");
  EXPECT_TRUE(client) << client.error().text();
  auto s = std::make_shared<agent::Session>();
  s->Token = token;
  s->TokenID = 41;
  s->Email = admin ? "ops@example.com" : "me@example.com";
  s->IsAdmin = admin;
  s->APIBase = base;
  s->Expires = "2030-01-01T00:00:00Z";
  s->client = std::make_shared<api::Client>(std::move(*client));
  return s;
}

// The id defaults to 1, which EveryRow and the encoded replies further down rely on.
agent::Request request(const std::string& method, json params, json id = 1) {
  agent::Request r;
  r.JSONRPC = "2.0";
  r.ID = std::move(id);
  r.Method = method;
  r.Params = std::move(params);
  return r;
}

class Forward : public ::testing::Test {
 protected:
  // The account and route handlers are registered before the server starts, and the session is
  // made afterwards from the running server's url(). A test therefore begins with an operator
  // signed in and an empty journal.
  void SetUp() override {
    fake.addUser(kOperatorToken, "ops@example.com", true);
    fake.addUser(kCustomerToken, "me@example.com", false);
    // Every row answers with its own name, so a reply shows which route took the call.
    for (const agent::Route& r : agent::routes()) {
      // The handler outlives this pass of the loop, so it captures its own copy of the name.
      std::string name(r.name);
      fake.route(std::string(r.verb), std::string(r.path),
                 [name](FakeControlPlane::Call&) { return FakeControlPlane::Reply::ok({{"route", name}}); });
    }
    ASSERT_TRUE(fake.start());
    a.replaceSession(sessionFor(fake.url(), kOperatorToken, true));
    // The server thread may not be accepting yet, and a server stopped before
    // it does never ends: wait for one answer first.
    ASSERT_TRUE(eventually([&] { return a.current()->client->Get("/v1/account").has_value(); }));
    // Drops the probe requests made above, so that tests counting journal entries see only their
    // own.
    fake.clearJournal();
  }

  // Calls the agent directly in this thread, with no socket or line encoding in between;
  // ThroughTheSocket covers those.
  agent::Response handle(const std::string& method, json params) {
    return a.Handle(sys::Context{}, nullptr, request(method, std::move(params)));
  }

  // Declared before the agent and so destroyed after it: the server object is still there while
  // the agent shuts down.
  FakeControlPlane fake;
  agent::Agent a{agent::Options{}};
};

// Sends each route twice, with and without parameters beyond its placeholders. The expected
// request is built from the route table itself, so a new row is covered as soon as its
// placeholders have entries above.
TEST_F(Forward, EveryRow) {
  const json getExtras = {{"verbose", true}, {"kinds", {"a", "b c"}}, {"skip", nullptr}, {"n", 2.5}, {"big", 1000000.0}};
  // Keys come out sorted, an array repeats its key and a null is left out. The space in "b c"
  // becomes + here, though a path segment gets %20. 1000000.0 is written without a fraction or
  // exponent, and 2.5 keeps its fraction.
  const std::string getQuery = "big=1000000&kinds=a&kinds=b+c&n=2.5&verbose=true";
  // In a body the null is kept, unlike in a query: the whole object is compared with what arrives,
  // including "nothing".
  const json postExtras = {{"label", "x&y"}, {"size_bytes", 5}, {"nothing", nullptr}, {"list", {1, 2}},
                           {"obj", {{"k", 1.5}}}};
  const std::regex placeholder(R"(\{([a-z_]+)\})");

  for (const agent::Route& r : agent::routes()) {
    const std::string method(r.name), verb(r.verb);
    SCOPED_TRACE(method);
    json params = json::object();
    std::string wantPath(r.path);
    // Only names listed in r.params are filled in, so this also tests that list against the path.
    for (auto p : r.params) {
      const auto& ph = placeholders().at(std::string(p));
      params[std::string(p)] = ph.value;
      // The replacement is a format string in which $ has a special meaning; no segment in the
      // table contains one. A new entry with a $ would need it doubled here.
      wantPath = std::regex_replace(wantPath, std::regex("\\{" + std::string(p) + "\\}"), ph.segment,
                                    std::regex_constants::format_first_only);
    }
    // A placeholder left over means the path names one that the route's params do not list.
    ASSERT_FALSE(std::regex_search(wantPath, placeholder));
    // DELETE carries its extra parameters in the query, as GET does; the other verbs put them in
    // the body.
    const bool queryVerb = verb == "GET" || verb == "DELETE";

    for (bool extras : {true, false}) {
      SCOPED_TRACE(extras ? "with more parameters" : "placeholders only");
      // A copy, because the second pass must start again from the placeholders alone.
      json p = params;
      // update() overwrites equal keys, so the extras must not use a placeholder's name; otherwise
      // the path would get the extra's value.
      if (extras) p.update(queryVerb ? getExtras : postExtras);
      fake.clearJournal();
      agent::Response resp = handle(method, p);
      ASSERT_FALSE(resp.Error) << resp.Error->Code << " " << resp.Error->Message;
      // The name in the reply proves which handler the fake chose, which matters where paths
      // resemble each other.
      EXPECT_EQ(resp.Result, json({{"route", method}}));
      EXPECT_EQ(resp.ID, 1);

      auto journal = fake.journal();
      // Exactly one request per call: a retry or a preliminary lookup would fail here.
      ASSERT_EQ(journal.size(), 1u);
      const auto& got = journal[0];
      EXPECT_EQ(got.method, verb);
      EXPECT_EQ(got.path, wantPath);
      EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + kOperatorToken);
      EXPECT_EQ(got.header("Accept"), "application/json");
      EXPECT_EQ(got.header("User-Agent"), "vorn-agent/test");
      if (queryVerb) {
        EXPECT_EQ(got.query, extras ? getQuery : "");
        EXPECT_EQ(got.body, "");
        EXPECT_FALSE(got.hasHeader("Content-Type"));
      } else {
        EXPECT_EQ(got.query, "");
        if (extras) {
          // Equality also shows that parameters used in the path are taken out of the body.
          EXPECT_EQ(got.bodyJSON(), postExtras);
          EXPECT_EQ(got.header("Content-Type"), "application/json");
        } else if (verb == "POST") {
          EXPECT_EQ(got.body, "{}");  // an empty POST carries an empty object
        } else {
          // Other body verbs, such as PUT, send nothing at all when no parameters are left, and so
          // no content type either.
          EXPECT_EQ(got.body, "");
          EXPECT_FALSE(got.hasHeader("Content-Type"));
        }
      }
    }
  }
}

// Compares the raw request target and the body text, where EveryRow splits the path from the query
// and parses the body. Key order and spacing count here.
TEST_F(Forward, ExamplesByteForByte) {
  struct Case {
    std::string method;
    json params;
    // An empty verb marks a method that must not be found; target and body are then unused.
    std::string verb, target, body;
  };
  // 2e6 must appear as 2000000 and 1.0 as 1. The address "h..x" goes through because dots are
  // refused only when they make up the whole segment, as the "." and ".." cases of
  // RefusalsSendNothing show.
  const Case cases[] = {
      {"volumes.status", {{"volume_id", 7}, {"verbose", true}}, "GET", "/v1/volumes/7/status?verbose=true", ""},
      {"volumes.status", {{"volume_id", 7}, {"kinds", {"a", "b"}}, {"gone", nullptr}}, "GET",
       "/v1/volumes/7/status?kinds=a&kinds=b", ""},
      {"views.release", {{"volume_id", 7}, {"name", "a b/c"}}, "POST", "/v1/volumes/7/views/a%20b%2Fc/release", "{}"},
      {"volumes.create", {{"name", "x"}, {"size_bytes", 5}}, "POST", "/v1/volumes", R"({"name":"x","size_bytes":5})"},
      {"volumes.history", {{"volume_id", 2000000}}, "", "", ""},  // not a route: see below
      {"history.show", {{"volume_id", 2e6}}, "GET", "/v1/volumes/2000000/history", ""},
      {"volumes.iscsi.set", {{"volume_id", 1.0}, {"enabled", true}}, "PUT", "/v1/volumes/1/iscsi", R"({"enabled":true})"},
      {"admin.hubs.bootstrap.delete", {{"address", "h..x"}}, "DELETE", "/v1/admin/hubs/bootstrap/h..x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    fake.clearJournal();
    agent::Response resp = handle(c.method, c.params);
    if (c.verb.empty()) {
      ASSERT_TRUE(resp.Error);
      EXPECT_EQ(resp.Error->Code, agent::CodeMethodNotFound);
      EXPECT_TRUE(fake.journal().empty());
      continue;
    }
    ASSERT_FALSE(resp.Error) << resp.Error->Message;
    auto got = fake.last();
    EXPECT_EQ(got.method, c.verb);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
  }
}

// Requests the agent must turn down by itself, before anything reaches the service. The order of
// its checks shows in the second case: with no session, an operator route reports the missing
// sign-in, not the missing right.
TEST_F(Forward, RefusalsSendNothing) {
  struct Case {
    std::string name;
    // Runs after the loop has installed the operator session, so a case changes only what it
    // needs, and an empty function keeps that session.
    std::function<void()> setup;
    std::string method;
    json params;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"no session", [&] { a.replaceSession(nullptr); }, "volumes.list", json::object(), agent::CodeNotSignedIn,
       "this computer is not signed in (auth.enroll first)"},
      {"no session, operator route", [&] { a.replaceSession(nullptr); }, "admin.users.list", json::object(),
       agent::CodeNotSignedIn, "this computer is not signed in (auth.enroll first)"},
      {"customer on an operator route", [&] { a.replaceSession(sessionFor(fake.url(), kCustomerToken, false)); },
       "admin.users.list", json::object(), agent::CodeMethodNotFound,
       "operator commands are not available to this account"},
      {"missing parameter", [] {}, "volumes.status", json::object(), agent::CodeInvalidParams,
       "volumes.status needs volume_id"},
      {"null parameter", [] {}, "views.release", {{"volume_id", 7}, {"name", nullptr}}, agent::CodeInvalidParams,
       "views.release needs name"},
      {"dot-dot segment", [] {}, "views.forget", {{"volume_id", 7}, {"name", ".."}}, agent::CodeInvalidParams,
       R"(views.forget: name cannot be "..")"},
      {"dot segment", [] {}, "stores.delete", {{"store_id", "."}}, agent::CodeInvalidParams,
       R"(stores.delete: store_id cannot be ".")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left no session or a customer's, so each one starts again from the
    // operator's.
    a.replaceSession(sessionFor(fake.url(), kOperatorToken, true));
    c.setup();
    fake.clearJournal();
    agent::Response resp = handle(c.method, c.params);
    ASSERT_TRUE(resp.Error);
    EXPECT_EQ(resp.Error->Code, c.code);
    EXPECT_EQ(resp.Error->Message, c.message);
    // Status stands for an HTTP answer, and here there was none, so it stays 0.
    EXPECT_EQ(resp.Error->Status, 0);
    EXPECT_TRUE(fake.journal().empty());
  }
}

// Puts canned answers in place of the route handlers and checks the result or error the agent
// makes of each.
TEST_F(Forward, ServiceAnswers) {
  using O = FakeControlPlane::Override;
  struct Case {
    std::string name;
    O override;
    int code;  // 0: success
    std::string message;
    // The HTTP status carried in the error. It is 0 on success, and also for the answer that is
    // not JSON, although that one arrived with a 200.
    int status;
    json result;
  };
  O empty200 = O::empty(200);
  empty200.path = "/v1/volumes";
  O notFound = O::detailText(404, "no volume 7");
  notFound.path = "/v1/volumes/7/status";
  // The location ["body", "size_bytes"] and its msg must come out as "size_bytes: must be
  // positive", without the leading "body".
  O conflict = O::detailList(409, json::array({{{"loc", {"body", "size_bytes"}}, {"msg", "must be positive"}}}));
  conflict.path = "/v1/volumes";
  O forbidden = O::detailText(403, "not yours");
  forbidden.path = "/v1/volumes";
  O html = O::html(502, 1000);
  html.path = "/v1/volumes";
  // A success status with an unreadable body is reported as CodeInternal, not CodeREST, because
  // the service did not refuse anything.
  O notJSON = O::raw(200, "<html>", "text/html");
  notJSON.path = "/v1/volumes";
  const Case cases[] = {
      {"empty answer", empty200, 0, "", 0, json()},
      {"404", notFound, agent::CodeREST, "no volume 7", 404, json()},
      {"409 with a list", conflict, agent::CodeREST, "size_bytes: must be positive", 409, json()},
      {"403", forbidden, agent::CodeREST, "not yours", 403, json()},
      {"502 page", html, agent::CodeREST, "", 502, json()},
      {"answer not JSON", notJSON, agent::CodeInternal, "GET /v1/volumes: answer is not JSON", 0, json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps an override from an earlier case from answering this one.
    fake.clearOverrides();
    fake.override(c.override);
    std::string method = c.override.path == "/v1/volumes/7/status" ? "volumes.status" : "volumes.list";
    // volumes.list has no volume_id in its path, so there the value travels as a query parameter.
    // The override is chosen by path, and the "not JSON" message names the path without the query.
    agent::Response resp = handle(method, {{"volume_id", 7}});
    if (c.code == 0) {
      EXPECT_FALSE(resp.Error);
      EXPECT_EQ(resp.Result, c.result);
      // A null result is left out of the encoded line altogether, not written as "result":null.
      EXPECT_EQ(agent::encodeResponse(resp), R"({"jsonrpc":"2.0","id":1})");
      continue;
    }
    ASSERT_TRUE(resp.Error);
    EXPECT_EQ(resp.Error->Code, c.code);
    // Only the beginning is compared, so the empty text of the 502 case accepts whatever message
    // the agent makes from the page.
    EXPECT_TRUE(resp.Error->Message.starts_with(c.message)) << resp.Error->Message;
    EXPECT_EQ(resp.Error->Status, c.status);
  }
}

// A forwarded change the service answers without making: an error with its
// words and the status the answer came with; one it confirms, or answers
// with nothing, is passed on.
TEST_F(Forward, AChangeTheServiceRefusesIsAnError) {
  using O = FakeControlPlane::Override;
  // volume_id is used up by the path, which leaves policy alone in the body, as checked below.
  const json params = {{"volume_id", 7}, {"policy", "720,24,7,4,6,1"}};
  O refused = O::raw(200, R"({"ok": false, "detail": "policy refused: keep at most 90d"})", "application/json");
  refused.method = "POST";
  refused.path = "/v1/volumes/7/history";
  fake.override(refused);
  agent::Response resp = handle("history.set", params);
  ASSERT_TRUE(resp.Error);
  // The error carries status 200: the refusal is read from the body, and the HTTP status is passed
  // along as it was.
  EXPECT_EQ(json::parse(agent::encodeResponse(resp)),
            json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"policy refused: keep at most 90d","status":200}})"));
  // The refused change was sent once and not repeated.
  ASSERT_EQ(fake.journal().size(), 1u);
  EXPECT_EQ(fake.last().bodyJSON(), json({{"policy", "720,24,7,4,6,1"}}));

  O silent = O::empty(204);
  silent.method = "POST";
  silent.path = "/v1/volumes/7/history";
  fake.override(silent);
  resp = handle("history.set", params);
  EXPECT_FALSE(resp.Error) << resp.Error->Message;
  // The override was used up by the call before, so this one reaches the handler from SetUp, whose
  // JSON must come through as the result.
  resp = handle("history.set", params);
  EXPECT_FALSE(resp.Error) << resp.Error->Message;
  EXPECT_EQ(resp.Result, json({{"route", "history.set"}}));
}

// Every forwarded method that changes something is judged by the client's
// table of changes, read from the route table itself so that a route added
// later is covered: the least answers (204, {}, one saying yes) are done;
// an answer saying no, in any of its forms, is the REST error carrying the
// service's words with its status; one about another object is refused.
TEST_F(Forward, EveryChangeIsJudgedByTheTableOfChanges) {
  std::size_t changes = 0;
  for (const agent::Route& r : agent::routes()) {
    const std::string method(r.name), verb(r.verb);
    if (verb == "GET") continue;
    SCOPED_TRACE(method);
    // The lookup takes the path with its placeholders still in it, as the route table writes it,
    // not the filled-in path built below.
    const api::Row* row = api::findChange(verb, std::string(r.path));
    ASSERT_NE(row, nullptr) << verb << " " << r.path << " has no row in the table of changes";
    // Some rows are marked as reads although their verb is not GET; they change nothing and are
    // not judged.
    if (row->kind == api::Row::Read) continue;
    ++changes;
    json params = json::object();
    std::string path(r.path);
    for (auto p : r.params) {
      const auto& ph = placeholders().at(std::string(p));
      params[std::string(p)] = ph.value;
      // The length p.size() + 2 takes in both braces: for volume_id it is 9 + 2 = 11 characters.
      // The escaped segment goes in, because the override and the expected message both use the
      // path as it is sent.
      path.replace(path.find("{" + std::string(p) + "}"), p.size() + 2, ph.segment);
    }
    // Makes the service give this one answer to the next call, then makes the call. With no body
    // the content type is cleared too, as in a bare 204.
    auto answer = [&](int status, std::optional<std::string> body) {
      fake.clearOverrides();
      FakeControlPlane::Override o;
      o.method = verb;
      o.path = path;
      o.status = status;
      o.body = std::move(body);
      if (!o.body) o.contentType = "";
      fake.override(o);
      return handle(method, params);
    };
    // An error member that is null or an empty list does not count as a refusal.
    for (auto [status, body] : {std::pair<int, std::optional<std::string>>{204, std::nullopt}, {200, "{}"},
                                {200, R"({"ok": true, "error": null})"}, {201, R"({"error": []})"}}) {
      agent::Response resp = answer(status, body);
      EXPECT_FALSE(resp.Error) << status << " " << body.value_or("") << ": " << resp.Error->Message;
    }
    // Each answer is paired with the message expected from it. Empty words mean the service gave
    // no reason, so the agent must word the refusal itself.
    std::vector<std::pair<std::string, std::string>> nos = {
        {R"({"ok": false, "detail": "the hub is out of space"})", "the hub is out of space"},
        {R"({"error": {"message": "the hub is out of space"}})", "the hub is out of space"},
        {R"({"ok": "no"})", ""},
    };
    // Adds refusals fitted to this row: a flag it checks answered with false, and an object id
    // other than the one in the path. 1007 differs from every numeric value in placeholders(), so
    // it is bound to name another object.
    for (const api::Check& c : row->checks) {
      if (c.kind == api::Check::Kind::Flag) nos.push_back({json{{c.key, false}}.dump(), ""});
      // By an id in the path: no caller here names what it acts on, and no list is kept.
      if (c.kind == api::Check::Kind::Names && c.from.starts_with("{") && c.key != "name" &&
          params[c.from.substr(1, c.from.size() - 2)].is_number())
        nos.push_back({json{{c.key, 1007}}.dump(), ""});
    }
    for (const auto& [body, words] : nos) {
      SCOPED_TRACE(body);
      agent::Response resp = answer(200, body);
      ASSERT_TRUE(resp.Error);
      EXPECT_EQ(resp.Error->Code, agent::CodeREST);
      EXPECT_EQ(resp.Error->Status, 200);
      // The service's own words must be the entire message; without them, the agent's sentence
      // must name the verb and the filled-in path.
      if (!words.empty())
        EXPECT_EQ(resp.Error->Message, words);
      else
        EXPECT_TRUE(resp.Error->Message.starts_with("the service did not confirm " + verb + " " + path + ": "))
            << resp.Error->Message;
    }
  }
  // A floor on the count, so that the test cannot pass because the loop skipped nearly everything.
  EXPECT_GE(changes, 50u);
}

// The agent's setting changes judge the service's echo as `vorn` does: in
// the value's own domain (an algorithm, a host name, a profile ignoring case
// and surrounding space; a number as a number; the default profile not
// compared), and another value is still refused.
TEST_F(Forward, SettingEchoesAreComparedInTheirOwnDomain) {
  struct Case {
    std::string method, verb, path;
    json params;
    std::string answer;
    bool done;
  };
  // A level sent as 9 matches 9.0, and a level of 0 accepts the 3 that comes back. "NAS.lan "
  // matches "nas.lan" once trimmed and lowercased. The rows ending in false answer with a truly
  // different algorithm, portal or profile.
  const std::vector<Case> cases = {
      {"volumes.compression.set", "PUT", "/v1/volumes/7/compression", {{"compression", "ZSTD"}, {"level", 9}},
       R"({"compression": "zstd", "level": 9.0})", true},
      {"volumes.compression.set", "PUT", "/v1/volumes/7/compression", {{"compression", "zstd"}, {"level", 0}},
       R"({"compression": "zstd", "level": 3})", true},
      {"volumes.compression.set", "PUT", "/v1/volumes/7/compression", {{"compression", "zstd"}},
       R"({"compression": "deflate"})", false},
      {"volumes.iscsi.set", "PUT", "/v1/volumes/7/iscsi", {{"portal", "NAS.lan "}}, R"({"portal": "nas.lan"})", true},
      {"volumes.iscsi.set", "PUT", "/v1/volumes/7/iscsi", {{"portal", "FE80::1"}}, R"({"portal": "fe80::1"})", true},
      {"volumes.iscsi.set", "PUT", "/v1/volumes/7/iscsi", {{"portal", "192.168.1.20"}},
       R"({"portal": "192.168.1.99"})", false},
      {"volumes.writeback.set", "PUT", "/v1/volumes/7/writeback", {{"profile", "Database"}},
       R"({"profile": "database"})", true},
      {"volumes.writeback.set", "PUT", "/v1/volumes/7/writeback", {{"profile", "DEFAULT"}},
       R"({"profile": "files", "default": true})", true},
      {"volumes.writeback.set", "PUT", "/v1/volumes/7/writeback", {{"profile", "database"}}, R"({"profile": "vm"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump() + " -> " + c.answer);
    fake.clearOverrides();
    FakeControlPlane::Override o;
    o.method = c.verb;
    o.path = c.path;
    o.body = c.answer;
    fake.override(o);
    json params = c.params;
    // Added here for all cases, since their paths are written out for volume 7.
    params["volume_id"] = 7;
    agent::Response resp = handle(c.method, params);
    EXPECT_EQ(!resp.Error, c.done) << (resp.Error ? resp.Error->Message : "done");
  }
}

TEST_F(Forward, UnreachableServiceIsInternalError) {
  // Taken before the stop, because the expected message quotes the address the session still
  // points to.
  std::string base = fake.url();
  fake.stop();
  agent::Response resp = handle("volumes.list", json::object());
  ASSERT_TRUE(resp.Error);
  // No answer came, so there is no HTTP status to pass on and the code is not CodeREST.
  EXPECT_EQ(resp.Error->Code, agent::CodeInternal);
  EXPECT_TRUE(resp.Error->Message.starts_with("cannot reach " + base)) << resp.Error->Message;
}

// Repeats the main outcomes through a listening socket, so that line framing and encoding are
// covered too. It uses a second agent with a customer session, not the fixture's.
TEST_F(Forward, ThroughTheSocket) {
  TempDir dir;
  // Declared after dir, so the agent is shut down before the directory holding its socket goes
  // away.
  ServedAgent served(dir / "run/agent.sock");
  served.agent().replaceSession(sessionFor(fake.url(), kCustomerToken, false));
  ASSERT_TRUE(served.waitListening());
  LineClient c(served.socket());
  fake.clearJournal();
  json r = c.call("volumes.status", {{"volume_id", 7}, {"verbose", true}}, "s1");
  EXPECT_EQ(r, json::parse(R"({"jsonrpc":"2.0","id":"s1","result":{"route":"volumes.status"}})"));
  EXPECT_EQ(fake.last().target, "/v1/volumes/7/status?verbose=true");
  EXPECT_EQ(fake.last().header("Authorization"), std::string("Bearer ") + kCustomerToken);

  r = c.call("admin.users.list", json::object(), "s2");
  // The whole error object is compared: a refusal made by the agent has no status member, while
  // the 404 below has one.
  EXPECT_EQ(r["error"], json::parse(R"({"code":-32601,"message":"operator commands are not available to this account"})"));

  // No path is set on this override, so it answers the call for volume 8, although the earlier
  // cases tied theirs to a path.
  fake.override(FakeControlPlane::Override::detailText(404, "no such volume"));
  r = c.call("volumes.status", {{"volume_id", 8}}, "s3");
  EXPECT_EQ(r["error"], json::parse(R"({"code":-32000,"message":"no such volume","status":404})"));

  r = c.call("methods.list", json::object(), "s4");
  ASSERT_TRUE(r["result"].is_array());
  // The forwarded routes come first, then the local methods. Adding or removing a route means
  // changing 97 here and in the index below.
  EXPECT_EQ(r["result"].size(), 97u + served.agent().localNames().size());
  // Operator routes are listed, marked with "admin", even though this session is a customer's and
  // calling them is refused.
  EXPECT_EQ(r["result"][0], json::parse(R"({"name":"admin.exports.delete","http":"DELETE","path":"/v1/admin/exports/{job_id}","params":["job_id"],"admin":true})"));
  EXPECT_EQ(r["result"][97], json::parse(R"({"name":"agent.version","local":true})"));
}

}  // namespace
}  // namespace vorn::agenttest
