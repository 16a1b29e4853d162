/*
 * Drives Agent::Handle directly, with no socket or running service, and checks the code, message
 * or result that comes back. Taken together the tests pin the order of the checks: request shape,
 * then local methods, then the forwarding table, then the session, the operator flag, the path
 * parameters and at last the REST call. Forwarded methods run against a client whose address
 * refuses connections, so the error code tells how far a request got. Local methods are tested
 * with small handlers registered on the spot, which also show how errors, exceptions and secrets
 * are turned into replies.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/sys/path.hpp"

namespace vorn::agent {
namespace {

// The defaults make a well-formed request, so a test that wants a broken one changes a single
// field of the returned value.
Request req(std::string method, json params = json::object(), json id = 1) {
  Request r;
  r.JSONRPC = "2.0";
  r.ID = std::move(id);
  r.Method = std::move(method);
  r.Params = std::move(params);
  return r;
}

// A session whose client points at a closed port: any REST call fails with -32603.
std::shared_ptr<const Session> sessionAt(std::string base, bool admin) {
  api::Settings settings;
  settings.APIBase = base;
  settings.Token = "t0k";
  auto client = api::New(settings, "vorn-agent/test");
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_TRUE(client) << client.error().text();
  auto s = std::make_shared<Session>();
  s->Token = "t0k";
  s->Email = "a@example.com";
  s->IsAdmin = admin;
  s->APIBase = base;
  s->client = std::make_shared<api::Client>(std::move(*client));
  return s;
}

// gtest builds a new fixture for each test, so a session installed by one test is gone in the next
// and every test starts signed out.
class Dispatch : public ::testing::Test {
 protected:
  static Options options() {
    Options o;
    o.APIBase = "http://127.0.0.1:1";
    return o;
  }
  Agent agent{options()};
  sys::Context ctx;
};

TEST_F(Dispatch, ShapeCheck) {
  struct Case {
    std::string jsonrpc, method;
  };
  for (const auto& c : {Case{"", "agent.version"}, Case{"2", "agent.version"}, Case{"2.0 ", "agent.version"},
                        Case{"2.0", ""}}) {
    // The method is a registered local one in the first three cases, so only the version text can
    // cause the refusal. The comparison is exact: "2" and "2.0 " with a trailing space both fail.
    Request r = req(c.method);
    r.JSONRPC = c.jsonrpc;
    Response resp = agent.Handle(ctx, nullptr, r);
    ASSERT_TRUE(resp.Error);
    EXPECT_EQ(resp.Error->Code, CodeInvalidRequest);
    EXPECT_EQ(resp.Error->Message, "jsonrpc 2.0 with a method, please");
    // The id is copied into the response before the shape is checked, so even a refused request
    // can be matched to its reply.
    EXPECT_EQ(resp.ID, 1);
  }
}

TEST_F(Dispatch, UnknownMethodAndCaseSensitivity) {
  // Nobody is signed in here, yet the answer is "unknown method" and not "not signed in": the name
  // is looked up before the session. The last name differs from a real route only by its trailing
  // space.
  for (std::string m : {"no.such", "Agent.version", "volumes.list "}) {
    Response resp = agent.Handle(ctx, nullptr, req(m));
    ASSERT_TRUE(resp.Error) << m;
    EXPECT_EQ(resp.Error->Code, CodeMethodNotFound);
    EXPECT_EQ(resp.Error->Message, "unknown method " + m);
  }
}

TEST_F(Dispatch, AgentVersionIgnoresParameters) {
  for (json params : {json::object(), json{{"x", 1}, {"socket", "other"}}}) {
    Response resp = agent.Handle(ctx, nullptr, req("agent.version", params));
    ASSERT_FALSE(resp.Error);
    EXPECT_EQ(resp.Result.size(), 4u);
    EXPECT_EQ(resp.Result["version"], version());
    EXPECT_EQ(resp.Result["socket"], sys::SocketPath());
    EXPECT_EQ(resp.Result["os"], "darwin");
    EXPECT_EQ(resp.Result["arch"], "arm64");
  }
}

TEST_F(Dispatch, SubscribeWithoutConnection) {
  // With a null subscriber there is nothing to register, so the call still reports success while
  // the count stays at zero.
  Response resp = agent.Handle(ctx, nullptr, req("events.subscribe"));
  EXPECT_EQ(resp.Result, json({{"subscribed", true}}));
  EXPECT_EQ(agent.subscriberCount(), 0u);
}

TEST_F(Dispatch, MethodsListRoutesThenLocals) {
  Response resp = agent.Handle(ctx, nullptr, req("methods.list"));
  ASSERT_FALSE(resp.Error);
  const json& list = resp.Result;
  auto table = routes();
  // Fatal on purpose: the fixed indexes further down, up to 96, rely on this size. A new route
  // changes this number, its verb's total and perhaps those indexes.
  ASSERT_EQ(table.size(), 97u);
  ASSERT_EQ(list.size(), table.size() + agent.localNames().size());
  int get = 0, post = 0, put = 0, del = 0, admin = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const json& o = list[i];
    EXPECT_EQ(o["name"], std::string(table[i].name));
    EXPECT_EQ(o["http"], std::string(table[i].verb));
    EXPECT_EQ(o["path"], std::string(table[i].path));
    EXPECT_TRUE(o["params"].is_array());
    EXPECT_EQ(o["params"].size(), table[i].params.size());
    EXPECT_FALSE(o.contains("local"));
    std::string verb = o["http"];
    // Adding the comparison counts one for a match. The four totals below, 34 + 46 + 4 + 13, make
    // up all 97 routes, so no route has another verb.
    get += verb == "GET";
    post += verb == "POST";
    put += verb == "PUT";
    del += verb == "DELETE";
    if (o["admin"].get<bool>()) {
      ++admin;
      EXPECT_TRUE(std::string(o["path"]).starts_with("/v1/admin/")) << o["name"];
    }
  }
  EXPECT_EQ(list[0]["name"], "admin.exports.delete");
  EXPECT_EQ(list[96]["name"], "views.release");
  // The order matters as well as the names: callREST checks parameters in this order and reports
  // the first one missing.
  EXPECT_EQ(list[96]["params"], json({"volume_id", "name"}));
  EXPECT_EQ(list[15]["params"], json::array());  // "account": an empty list, not null
  EXPECT_EQ(get, 34);
  EXPECT_EQ(post, 46);
  EXPECT_EQ(put, 4);
  EXPECT_EQ(del, 13);
  EXPECT_EQ(admin, 37);
  auto locals = agent.localNames();
  for (size_t i = 0; i < locals.size(); ++i)
    EXPECT_EQ(list[table.size() + i], json({{"name", locals[i]}, {"local", true}}));
  // Compared as an ordered list, so adding, removing or moving a local method means editing it
  // here.
  EXPECT_EQ(locals, (std::vector<std::string>{
                        "agent.version", "methods.list", "auth.enroll", "auth.status", "auth.signout",
                        "events.subscribe", "preflight.run", "vm.status", "vm.prepare", "vm.start", "vm.stop",
                        "engine.stop_safely", "appliance.deploy", "appliance.stop", "appliance.remove",
                        "appliance.restart", "appliance.list", "appliance.logs", "appliance.orphans", "mount.attach",
                        "mount.detach", "mount.state", "volumes.resize", "views.open", "volumes.iscsi.local",
                        "volumes.remove", "views.close"}));
}

TEST_F(Dispatch, SessionAndOperatorGates) {
  // No session: -32001 before anything else, operator route or not.
  for (std::string m : {"volumes.list", "admin.users.list", "volumes.status"}) {
    Response resp = agent.Handle(ctx, nullptr, req(m));
    ASSERT_TRUE(resp.Error);
    EXPECT_EQ(resp.Error->Code, CodeNotSignedIn);
    EXPECT_EQ(resp.Error->Message, "this computer is not signed in (auth.enroll first)");
  }
  agent.replaceSession(sessionAt("http://127.0.0.1:1", false));
  Response resp = agent.Handle(ctx, nullptr, req("admin.users.list"));
  ASSERT_TRUE(resp.Error);
  // An operator route answers a plain account with the same code as an unknown method; only the
  // message differs.
  EXPECT_EQ(resp.Error->Code, CodeMethodNotFound);
  EXPECT_EQ(resp.Error->Message, "operator commands are not available to this account");
}

TEST_F(Dispatch, ParameterErrorsComeBeforeAnyCall) {
  // The session's service is unreachable: reaching it would give -32603.
  agent.replaceSession(sessionAt("http://127.0.0.1:1", true));
  struct Case {
    std::string method;
    json params;
    std::string message;
  };
  // Absent, null and empty values all count as missing. With only a name given, views.release
  // complains of volume_id because that comes first in the route. The number 7 is accepted as the
  // text "7", so the check moves on to name.
  const Case cases[] = {
      {"volumes.status", json::object(), "volumes.status needs volume_id"},
      {"volumes.status", {{"volume_id", nullptr}}, "volumes.status needs volume_id"},
      {"volumes.status", {{"volume_id", ""}}, "volumes.status needs volume_id"},
      {"views.release", {{"volume_id", 7}}, "views.release needs name"},
      {"views.release", {{"name", "x"}}, "views.release needs volume_id"},
      {"views.release", {{"volume_id", 7}, {"name", ".."}}, R"(views.release: name cannot be "..")"},
      {"views.forget", {{"volume_id", "."}, {"name", "x"}}, R"(views.forget: volume_id cannot be ".")"},
  };
  for (const auto& c : cases) {
    Response resp = agent.Handle(ctx, nullptr, req(c.method, c.params));
    ASSERT_TRUE(resp.Error) << c.method;
    EXPECT_EQ(resp.Error->Code, CodeInvalidParams) << c.params.dump();
    EXPECT_EQ(resp.Error->Message, c.message);
  }
}

TEST_F(Dispatch, UnreachableServiceIsInternal) {
  agent.replaceSession(sessionAt("http://127.0.0.1:1", false));
  Response resp = agent.Handle(ctx, nullptr, req("volumes.list"));
  ASSERT_TRUE(resp.Error);
  EXPECT_EQ(resp.Error->Code, CodeInternal);
  EXPECT_TRUE(resp.Error->Message.starts_with("cannot reach http://127.0.0.1:1")) << resp.Error->Message;
  // No HTTP answer ever arrived, so there is no status to report.
  EXPECT_EQ(resp.Error->Status, 0);
}

TEST(DispatchLocals, HandlerErrorsAndExceptions) {
  Agent agent{Options{}};
  agent.registerLocal("t.param", [](const sys::Context&, const json&) -> sys::Result<json> {
    return sys::fail(paramError("t.param needs x"));
  });
  agent.registerLocal("t.local", [](const sys::Context&, const json&) -> sys::Result<json> {
    return sys::fail(localError("mount failed: busy"));
  });
  // The exception is caught in settle and becomes an ordinary failure carrying its what() text,
  // hence the internal code expected below.
  agent.registerLocal("t.throws", [](const sys::Context&, const json&) -> sys::Result<json> {
    throw std::runtime_error("boom");
  });
  agent.registerLocal("t.null", [](const sys::Context&, const json& p) -> sys::Result<json> {
    EXPECT_TRUE(p.is_object());
    return json();
  });
  struct Case {
    std::string method;
    int code;
    std::string message;
  };
  for (const auto& c : {Case{"t.param", CodeInvalidParams, "t.param needs x"},
                        Case{"t.local", CodeLocal, "mount failed: busy"},
                        Case{"t.throws", CodeInternal, "boom"}}) {
    Response resp = agent.Handle({}, nullptr, req(c.method));
    ASSERT_TRUE(resp.Error);
    EXPECT_EQ(resp.Error->Code, c.code);
    EXPECT_EQ(resp.Error->Message, c.message);
  }
  Request r = req("t.null");
  r.Params = json();  // absent parameters reach the handler as an empty object
  Response resp = agent.Handle({}, nullptr, r);
  EXPECT_FALSE(resp.Error);
  EXPECT_TRUE(resp.Result.is_null());
  // A null result is left out of the encoded line, which then holds neither a result nor an error.
  EXPECT_EQ(encodeResponse(resp), R"({"jsonrpc":"2.0","id":1})");

  // A local name is looked up before the forwarding table.
  agent.registerLocal("volumes.list", [](const sys::Context&, const json&) -> sys::Result<json> { return 5; });
  // This agent has no session, so the forwarded route of the same name would have answered "not
  // signed in"; getting 5 proves the local handler ran.
  EXPECT_EQ(agent.Handle({}, nullptr, req("volumes.list")).Result, 5);
}

// The texts a local method hands on go through the rule its errors' words
// go through: an engine's error quoted in a note shows no more than the same
// words as an error, and the caller's own secret is never shown back.
TEST(DispatchLocals, HandedOnTextsWithholdWhatErrorsWithhold) {
  Agent agent{Options{}};
  const std::string engine = "docker rm failed (auth token=Zq81xkPw77secret)";
  // Three texts, each with a secret: an engine's token, the caller's own passphrase and a labelled
  // key. The container name is the control, since its key is not among those handed on through the
  // rule.
  agent.registerLocal("t.note", [&](const sys::Context&, const json& p) -> sys::Result<json> {
    return json{{"volume_id", 7},
                {"note", "the volume is deleted; its appliance vorn-7 could not be removed here: " + engine},
                {"output", "stored " + p.value("passphrase", "")},
                {"message", "secret_key: AbCdEfGhIjKlMnOpQrStUvWx is not valid"},
                {"container", "vorn-7"}};
  });
  agent.registerLocal("t.fails", [&](const sys::Context&, const json&) -> sys::Result<json> {
    return sys::fail(localError(engine));
  });
  // The passphrase has no label beside it in the output text; it is recognised there because the
  // request's own parameters carried it.
  Response ok = agent.Handle({}, nullptr, req("t.note", {{"passphrase", "pass-9f8e7d6c5b"}}));
  ASSERT_FALSE(ok.Error);
  EXPECT_EQ(ok.Result, (json{{"volume_id", 7},
                             {"note", "the volume is deleted; its appliance vorn-7 could not be removed here: docker rm "
                                      "failed (auth token=(hidden))"},
                             {"output", "stored (hidden)"},
                             {"message", "secret_key: (hidden) is not valid"},
                             {"container", "vorn-7"}}));
  // Sent without parameters or a session, so the token is hidden on the strength of the error's
  // wording alone.
  Response failed = agent.Handle({}, nullptr, req("t.fails"));
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->Message, "docker rm failed (auth token=(hidden))");
}

}  // namespace
}  // namespace vorn::agent
