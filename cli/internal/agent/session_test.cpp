// The session against the fake control plane, in-process: enrolment input,
// reply shapes, renewal at its boundary and its failures, and renewal racing
// a sign-out. (The vorn-agent program itself is tested in tests/agent_session_e2e.)
#include "cli/internal/agent/session.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cli/internal/agent/tokenstore.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/sys/host.hpp"
#include "cli/internal/text/moment.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;
using fakes::FakeControlPlane;
using namespace std::chrono_literals;

// Turns an RFC 3339 text into the clock's own type, for use with setClock. Text that does not
// parse fails the test but does not stop it: the caller goes on with the epoch.
std::chrono::system_clock::time_point at(std::string_view rfc3339) {
  auto t = text::parseMoment(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->timePoint() : std::chrono::system_clock::time_point{};
}

// The code a link carries.
std::string codeOf(const std::string& link) {
  // The 5 skips the characters of "code=" itself, so a link must contain that key. The code runs
  // to the next '&' or, when none follows, to the end: find then returns npos, and the huge length
  // that results is cut by substr. From "...enroll?api=x&code=vorn-LINK-0002" this yields
  // "vorn-LINK-0002".
  auto at = link.find("code=") + 5;
  return link.substr(at, link.find('&', at) - at);
}

// Polls the condition on the calling thread every 10 ms for at least 60 seconds (6000 rounds),
// returning as soon as it holds. The check after the loop covers a condition that came true during
// the last sleep. It returns false rather than failing, so callers have to assert on the result.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A token store in memory that can be told to refuse.
class MemoryStore final : public TokenStore {
 public:
  // A refusal is decided before anything is touched, so a failed Clear or Save leaves the earlier
  // token in place. The sign-out and renewal tests rely on this.
  sys::Status Clear() override {
    if (refuse) return sys::fail("store refused");
    saved = {};
    return {};
  }
  // Reading does not look at the refuse flag: only changes to the store can be made to fail.
  sys::Result<SavedToken> Load() override { return saved; }
  sys::Status Save(const SavedToken& t, const sys::Context&) override {
    if (refuse) return sys::fail("store refused");
    saved = t;
    return {};
  }
  // Open to the tests, which both seed it and read back what the agent stored. A default
  // SavedToken, with its empty Token, stands for a store that holds nothing.
  SavedToken saved;
  bool refuse = false;
};

// Gives each test its own temporary folder, a running fake control plane with one user, a store in
// memory and an agent wired to both. The agent works in the test's own process, so tests call its
// methods directly and then look at three places: the agent's current session, the store, and the
// fake's journal and token table.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/vorn-session-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::setenv("VORN_CONFIG_DIR", (dir + "/vorn").c_str(), 1);
    ann = fake.addUser("vt_ann", "ann@example.com", false, "Ann Co");
    ASSERT_TRUE(fake.start());
    // Revocation goes by id, while addUser was given only the secret, so the id is looked up in
    // the fake's token table. It stays 0 if no token has that secret.
    annTokenId = fake.withState([](FakeControlPlane::State& s) {
      for (const auto& [id, t] : s.tokens)
        if (t.secret == "vt_ann") return id;
      return int64_t{0};
    });
    store = std::make_shared<MemoryStore>();
    Options opts;
    opts.APIBase = fake.url();
    opts.UserAgent = "vorn-agent/test";
    agent = std::make_unique<Agent>(store, opts,
                                    std::make_shared<Logger>([this](std::string_view line) {
                                      // The lock is needed because the agent can log from a thread
                                      // other than the test's own, as when a renewal runs beside a
                                      // sign-out. logged() takes the same mutex to read.
                                      std::lock_guard lock(logMu);
                                      logLines.emplace_back(line);
                                    }));
  }
  void TearDown() override {
    // The agent goes first, while what it uses still exists: its logger writes to logMu and
    // logLines. Members are destroyed in reverse order of declaration, so without this reset those
    // two would be gone before the agent.
    agent.reset();
    fake.stop();
    ::unsetenv("VORN_CONFIG_DIR");
    fs::remove_all(dir);
  }

  // Signs the agent in as Ann with her token, expiring at `expires`.
  void signIn(const std::string& expires) {
    // The session is set directly, with no enrolment request, which lets a test choose any expiry
    // text, even one that is no time. An ASSERT that fails here leaves only this helper; the
    // calling test carries on.
    ASSERT_TRUE(agent->setSession(SavedToken{.Token = "vt_ann",
                                             .TokenID = annTokenId,
                                             .Email = "ann@example.com",
                                             .Tenant = "Ann Co",
                                             .APIBase = fake.url(),
                                             .Expires = expires}));
  }
  void addCode(const std::string& code) {
    fake.withState([&](FakeControlPlane::State& s) {
      // Makes the fake accept this code as Ann's. A code is good for one enrolment, so a test that
      // enrols repeatedly needs a new one each time.
      s.enrolCodes[code] = json{{"code", code}, {"user_id", ann.id}};
    });
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(logMu);
    for (const auto& l : logLines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  size_t requests(const std::string& method, const std::string& path) {
    // Counts exact matches in the whole journal. A test that wants the number for one step has to
    // call clearJournal first, as the renewal tests do.
    size_t n = 0;
    for (const auto& r : fake.journal())
      if (r.method == method && r.path == path) ++n;
    return n;
  }
  bool revoked(int64_t id) {
    // An id the fake does not know counts as not revoked. The contains check has to come first,
    // since indexing the table with an unknown id would add an entry to it.
    return fake.withState([&](FakeControlPlane::State& s) { return s.tokens.contains(id) && s.tokens[id].revoked; });
  }

  std::string dir;
  FakeControlPlane fake;
  FakeControlPlane::User ann;
  int64_t annTokenId = 0;
  std::shared_ptr<MemoryStore> store;
  std::unique_ptr<Agent> agent;
  std::mutex logMu;
  std::vector<std::string> logLines;
  sys::Context ctx;
};

TEST_F(Session, EnrolmentInputIsCheckedBeforeAnyRequest) {
  struct Case {
    json params;
    std::string error;
  };
  // The cases fall into three groups with their own messages: text or a link without a well-formed
  // code, a vornvale link that does not lead to plain "enroll", and a good code with an unusable
  // api. A missing code and a numeric one get the same answer as a malformed one. The api must
  // have an http or https scheme and no user part.
  for (const auto& c : std::initializer_list<Case>{
           {json::object(), "that is not an enrolment code"},
           {{{"code", "vorn-ABC"}}, "that is not an enrolment code"},
           {{{"code", "vorn-ABCDEF"}}, "that is not an enrolment code"},  // 11 characters
           {{{"code", "VORN-ABCD-EFGH"}}, "that is not an enrolment code"},
           {{{"code", 123456789012345}}, "that is not an enrolment code"},
           {{{"code", "vornvale://other?code=vorn-ABCD-EFGH"}}, "that is not an enrolment link"},
           {{{"code", "vornvale://enroll/%zz?code=vorn-ABCD-EFGH"}}, "that is not an enrolment link"},
           {{{"code", "vornvale://enroll?api=http://x"}}, "that is not an enrolment code"},
           {{{"code", "vornvale://enroll?code=vorn-A"}}, "that is not an enrolment code"},
           {{{"code", "vornvale://enroll?code=vorn-ABCD-EFGH&api=ftp://evil.example"}},
            "api \"ftp://evil.example\": must be a full http:// or https:// URL"},
           {{{"code", "vornvale://enroll?code=vorn-ABCD-EFGH&api=https://user@evil.example"}},
            "api \"https://user@evil.example\": must be a full http:// or https:// URL"},
           {{{"code", "vornvale://enroll?code=vorn-ABCD-EFGH&api=evil.example"}},
            "api \"evil.example\": must be a full http:// or https:// URL"},
       }) {
    auto got = agent->enroll(ctx, c.params);
    ASSERT_FALSE(got) << c.params;
    RPCError e = toRPCError(got.error());
    EXPECT_EQ(e.Code, CodeInvalidParams) << c.params;
    EXPECT_EQ(e.Message, c.error) << c.params;
  }
  // Checked after the loop, so it covers all the cases at once: no refused input caused a request,
  // not even those whose code was well formed and only the api was wrong.
  EXPECT_TRUE(fake.journal().empty());
  EXPECT_EQ(agent->current(), nullptr);
}

// Pins the order in which the API base is chosen: the api parameter, then the link's api, then the
// options. The agent is not reset between cases, so the second and third enrol over the session
// the one before left.
TEST_F(Session, EnrolmentWithALink) {
  struct Case {
    std::string name, link;
    json api;  // the api parameter, null for none
    std::function<std::string()> wantAPI;
  };
  std::string url = fake.url();
  std::string escaped;
  for (char c : url + "//") escaped += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
  for (const auto& c : std::initializer_list<Case>{
           {"the link's api, checked and without trailing slashes",
            "vornvale://enroll?code=vorn-LINK-0001&api=" + escaped, nullptr, [&] { return url; }},
           {"the parameter wins over the link", "vornvale://enroll?api=https%3A%2F%2Fnowhere.invalid&code=vorn-LINK-0002",
            url, [&] { return url; }},
           {"no api anywhere: the options'", "vornvale://enroll?code=vorn-LINK-0003", nullptr, [&] { return url; }},
       }) {
    SCOPED_TRACE(c.name);
    addCode(codeOf(c.link));
    json params = {{"code", c.link}};
    if (!c.api.is_null()) params["api"] = c.api;
    auto got = agent->enroll(ctx, params);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ((*got)["api"], c.wantAPI());
    EXPECT_EQ(agent->current()->APIBase, c.wantAPI());
    auto sent = fake.last();
    EXPECT_EQ(sent.path, "/v1/auth/enroll");
    // Enrolment carries no token, even in the later rounds, when the agent already has a session
    // it could have used.
    EXPECT_FALSE(sent.hasHeader("Authorization"));
    EXPECT_EQ(sent.bodyJSON()["code"], codeOf(c.link));
  }
}

TEST_F(Session, EnrolmentReplyShapes) {
  struct Case {
    std::string name, body;
    int code;  // 0: success
    bool admin;
    std::string message = "the server returned no tokens";
  };
  // This and the next are fragments without outer braces, so the cases can join them with other
  // keys or leave one out to build a whole reply body.
  const std::string desktop = R"("desktop":{"token":"vt_d","id":41,"expires_at":"2030-04-01T00:00:00Z"})";
  const std::string cli = R"("cli":{"token":"vt_c","id":42})";
  // A desktop token that would never be renewed, or tokens that are not strings, are refused too.
  const std::string wrongShape =
      "the service's answer to POST /v1/auth/enroll is not an object with \"desktop\" (an object with \"token\" "
      "(a string), \"expires_at\" (a time)), \"cli\" (an object with \"token\" (a string)) (an object)";
  // Two refusals are told apart. Where the tokens are absent, empty or null, the message says that
  // none were returned; where something is there but has the wrong type, or the desktop expiry is
  // missing or unreadable, it spells out the expected shape. An is_admin that is not a JSON true
  // does not refuse the reply: the text "true" counts as false.
  for (const auto& c : std::initializer_list<Case>{
           {"no cli token", "{" + desktop + "}", CodeLocal, false},
           {"no desktop token", "{" + cli + "}", CodeLocal, false},
           {"tokens that are not text", R"({"desktop":{"token":""},"cli":{"token":null}})", CodeLocal, false},
           {"not an object", "[]", CodeLocal, false},
           {"a desktop token that is a number",
            R"({"email":"a@x","desktop":{"token":5,"id":41,"expires_at":"2030-04-01T00:00:00Z"},)" + cli + "}",
            CodeLocal, false, wrongShape},
           {"a cli token that is a number", R"({"email":"a@x",)" + desktop + R"(,"cli":{"token":5}})", CodeLocal,
            false, wrongShape},
           {"no expiry", R"({"email":"a@x","desktop":{"token":"vt_d","id":41},)" + cli + "}", CodeLocal, false,
            wrongShape},
           {"an expiry that is no time", R"({"email":"a@x","desktop":{"token":"vt_d","id":41,"expires_at":"soon"},)" +
                                              cli + "}",
            CodeLocal, false, wrongShape},
           {"is_admin as text", R"({"email":"a@x","is_admin":"true",)" + desktop + "," + cli + "}", 0, false},
           {"is_admin true", R"({"email":"a@x","is_admin":true,)" + desktop + "," + cli + "}", 0, true},
       }) {
    SCOPED_TRACE(c.name);
    // A successful case leaves a token, a session and a profile file behind. All three are removed
    // before each case, or the checks that nothing is kept would see leftovers.
    store->saved = {};
    agent->replaceSession(nullptr);
    fs::remove_all(dir + "/vorn");
    fake.override(FakeControlPlane::Override::raw(200, c.body, "application/json"));
    auto got = agent->enroll(ctx, {{"code", "vorn-ABCD-EFGH-JKLM"}});
    if (c.code) {
      ASSERT_FALSE(got);
      RPCError e = toRPCError(got.error());
      EXPECT_EQ(e.Code, c.code);
      EXPECT_EQ(e.Message, c.message);
      // Nothing is kept.
      EXPECT_TRUE(store->saved.Token.empty());
      EXPECT_EQ(agent->current(), nullptr);
      EXPECT_FALSE(fs::exists(config::Path()));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ((*got)["is_admin"], c.admin);
    EXPECT_EQ(store->saved.IsAdmin, c.admin);
    EXPECT_EQ(store->saved.Token, "vt_d");
    EXPECT_EQ(store->saved.TokenID, 41);
    // The administrator flag has to agree in three places: the reply, the stored token and the
    // command-line profile. Comparing with a filled optional also demands that the profile states
    // false outright and does not just omit it.
    EXPECT_EQ(config::Load()->Operator, std::optional<bool>(c.admin));
  }
}

// An enrolment the service does not answer within the call's own limit
// says what can help; a longer request time cannot.
TEST_F(Session, EnrolmentPastItsLimitSaysWhatCanHelp) {
  addCode("vorn-ABCD-EFGH-JKLM");
  fake.override({.method = "POST", .path = "/v1/auth/enroll", .delay = std::chrono::seconds(8)});
  // The limit belongs to the call by name, so this test goes through callLocal and not enroll. The
  // fake waits 8 seconds against a limit of 4, so the limit always ends the call first.
  agent->limitLocal("auth.enroll", std::chrono::seconds(4));
  auto got = agent->callLocal("auth.enroll", ctx, json{{"code", "vorn-ABCD-EFGH-JKLM"}});
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  const RPCError e = toRPCError(got->error());
  EXPECT_EQ(e.Code, CodeLocal);
  EXPECT_EQ(e.Message.find("VORN_API_TIMEOUT"), std::string::npos) << e.Message;
  EXPECT_EQ(e.Message, "auth.enroll did not finish within 4s, so it was stopped: the control plane at " + fake.url() +
                           " did not answer the enrolment in time. Check that this computer reaches it (`vorn version "
                           "--check` says whether it answers) and enrol again; if the code is refused then, the service "
                           "took it meanwhile: ask for a new one");
  EXPECT_EQ(agent->current(), nullptr);
}

TEST_F(Session, EnrolmentServiceErrorsPassThrough) {
  auto got = agent->enroll(ctx, {{"code", "vorn-NOT-A-REAL-CODE"}});
  ASSERT_FALSE(got);
  RPCError e = toRPCError(got.error());
  EXPECT_EQ(e.Code, CodeREST);
  EXPECT_EQ(e.Status, 404);
  EXPECT_EQ(e.Message, "unknown or used enrolment code");

  // Here the service accepts the code and the failure comes afterwards, when the token is stored.
  // The session must still be empty: a token that could not be kept is not used, and the error is
  // marked internal, not as one from the service.
  store->refuse = true;
  addCode("vorn-ABCD-EFGH-JKLM");
  got = agent->enroll(ctx, {{"code", "vorn-ABCD-EFGH-JKLM"}});
  ASSERT_FALSE(got);
  e = toRPCError(got.error());
  EXPECT_EQ(e.Code, CodeInternal);
  EXPECT_EQ(e.Message, "keeping the token: store refused");
  EXPECT_EQ(agent->current(), nullptr);
}

TEST_F(Session, RenewalBoundary) {
  const auto now = at("2030-01-01T00:00:00Z");
  agent->setClock([now] { return now; });
  struct Case {
    std::string expires;
    bool renewed;
  };
  // The window is inclusive: with the clock fixed at January 1, an expiry of exactly January 8
  // 00:00:00Z is due and one second later is not. Moments are compared, not texts, so 01:00 at
  // +01:00 equals midnight UTC. An expiry that is empty or unreadable never triggers a renewal.
  for (const auto& c : std::initializer_list<Case>{
           {"2030-01-08T00:00:00Z", true},        // exactly 7 days left
           {"2030-01-08T00:00:01Z", false},       // 7 days and 1 second
           {"2030-01-08T01:00:00+01:00", true},   // the same moment as the first
           {"2030-01-07T23:59:59.999Z", true},
           {"2029-12-01T00:00:00Z", true},        // already expired
           {"2030-06-01T00:00:00Z", false},
           {"", false},
           {"next week", false},
       }) {
    SCOPED_TRACE(c.expires);
    signIn(c.expires);
    fake.clearJournal();
    agent->renewIfDue(ctx);
    auto s = agent->current();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Token != "vt_ann", c.renewed);
    EXPECT_EQ(requests("POST", "/v1/auth/tokens"), c.renewed ? 1u : 0u);
    if (!c.renewed) continue;

    auto journal = fake.journal();
    // Exactly two requests in this order: the old token asks for its successor, then the successor
    // revokes the old one. The DELETE is signed with the new token, which shows the switch came
    // before the revocation.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].header("Authorization"), "Bearer vt_ann");
    EXPECT_EQ(journal[0].bodyJSON(), (json{{"label", "desktop:" + sys::shortHostName()}, {"expires_in_days", 90}}));
    // The old token is revoked with the new one.
    EXPECT_EQ(journal[1].method, "DELETE");
    EXPECT_EQ(journal[1].path, "/v1/auth/tokens/" + std::to_string(annTokenId));
    EXPECT_EQ(journal[1].header("Authorization"), "Bearer " + s->Token);
    EXPECT_TRUE(revoked(annTokenId));
    EXPECT_EQ(store->saved.Token, s->Token);
    EXPECT_EQ(store->saved.Email, "ann@example.com");
    EXPECT_EQ(store->saved.APIBase, fake.url());
    EXPECT_TRUE(logged(fmt::format("renewed the desktop token ({} -> {})", annTokenId, s->TokenID)));
    // Sign Ann's own token back in for the next case.
    fake.withState([&](FakeControlPlane::State& st) { st.tokens[annTokenId].revoked = false; });
  }
}

TEST_F(Session, RenewalFailuresKeepTheSession) {
  agent->setClock([] { return at("2030-01-01T00:00:00Z"); });
  signIn("2030-01-02T00:00:00Z");

  // An override answers one request and is then used up, so each step below meets the fake's
  // normal behaviour unless it sets its own.
  fake.override(FakeControlPlane::Override::detailText(500, "boom"));
  agent->renewIfDue(ctx);
  EXPECT_TRUE(logged("renewal: API error 500 on /v1/auth/tokens: boom"));
  EXPECT_EQ(agent->current()->Token, "vt_ann");

  fake.override(FakeControlPlane::Override::raw(200, R"({"token":"","id":9})", "application/json"));
  agent->renewIfDue(ctx);
  EXPECT_EQ(agent->current()->Token, "vt_ann");

  // Now the service does make a new token, but it cannot be stored. The old one must not be
  // revoked in that case, or the agent would be left with a session whose token no longer works.
  store->refuse = true;
  fake.clearJournal();
  agent->renewIfDue(ctx);
  EXPECT_TRUE(logged("renewal: keeping the new token: store refused"));
  EXPECT_EQ(agent->current()->Token, "vt_ann");
  EXPECT_EQ(requests("DELETE", "/v1/auth/tokens/" + std::to_string(annTokenId)), 0u);
  EXPECT_FALSE(revoked(annTokenId));
}

TEST_F(Session, RenewalRepliesMissingAPartAreRefusedAndTriedAgain) {
  agent->setClock([] { return at("2030-01-01T00:00:00Z"); });
  signIn("2030-01-02T00:00:00Z");
  // Seeds the store with the current token, so the later check that the store is unchanged has a
  // real value to compare with.
  store->saved = SavedToken{.Token = "vt_ann", .TokenID = annTokenId};
  for (const std::string missing : {"expires_at", "token"}) {
    SCOPED_TRACE(missing);
    // A token the service really made, answered without one of its parts.
    auto made = agent->current()->client->Post("/v1/auth/tokens", json{{"label", "desktop:x"}}, ctx);
    ASSERT_TRUE(made && *made) << (made ? "" : made.error().text());
    // The token is first made for real and only the answer is then damaged. Its id therefore
    // exists in the fake's table, and the test can see that the agent revoked it: the id survives
    // in the reply even when the token or its expiry is missing.
    json reply = **made;
    const int64_t id = reply.at("id");
    reply.erase(missing);
    fake.override(FakeControlPlane::Override::raw(200, reply.dump(), "application/json"));
    agent->renewIfDue(ctx);
    EXPECT_TRUE(logged(fmt::format("renewal: the service's answer to POST /v1/auth/tokens is not an object with "
                                   "\"token\" (text), \"expires_at\" (a time) (an object) (the token {} it made "
                                   "was revoked); the current token stays until the next try",
                                   id)));
    EXPECT_EQ(agent->current()->Token, "vt_ann");
    EXPECT_EQ(agent->current()->Expires, "2030-01-02T00:00:00Z");
    EXPECT_EQ(store->saved.Token, "vt_ann");
    EXPECT_TRUE(revoked(id));
    EXPECT_FALSE(revoked(annTokenId));
  }
  // The next round renews as usual.
  agent->renewIfDue(ctx);
  EXPECT_NE(agent->current()->Token, "vt_ann");
  EXPECT_FALSE(agent->current()->Expires.empty());
  EXPECT_EQ(store->saved.Token, agent->current()->Token);
}

TEST_F(Session, RenewalFinishingAfterASignOutRequestDoesNotSignBackIn) {
  agent->setClock([] { return at("2030-01-01T00:00:00Z"); });
  signIn("2030-01-02T00:00:00Z");
  store->saved = SavedToken{.Token = "vt_ann", .TokenID = annTokenId};
  // The renewal's request is answered late; the sign-out arrives meanwhile.
  fake.override({.method = "POST", .path = "/v1/auth/tokens", .delay = 1500ms});
  std::thread renewal([&] { agent->renewIfDue(ctx); });
  // Waits until the fake has recorded the renewal's request. Its answer is held back for 1.5
  // seconds, so the sign-out below begins while the renewal is still under way.
  ASSERT_TRUE(eventually([&] { return requests("POST", "/v1/auth/tokens") == 1; }));
  auto out = agent->signout(ctx, json::object());
  renewal.join();

  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, (json{{"signed_in", false}}));
  EXPECT_EQ(agent->current(), nullptr);
  EXPECT_TRUE(store->saved.Token.empty());
  // Both the old token and the renewed one are revoked.
  EXPECT_TRUE(revoked(annTokenId));
  // The renewed token's id is not known to the test, so it is found by the "desktop:" prefix that
  // renewal puts in the label. A result of 0 would mean that no token was made and the race never
  // took place, which the next assertion rules out.
  int64_t renewedId = fake.withState([](FakeControlPlane::State& s) {
    for (const auto& [id, t] : s.tokens)
      if (t.row.value("label", "").starts_with("desktop:")) return id;
    return int64_t{0};
  });
  ASSERT_GT(renewedId, 0);
  EXPECT_TRUE(revoked(renewedId));
}

TEST_F(Session, SignOutThatCannotRevokeKeepsEverything) {
  signIn("2030-04-01T00:00:00Z");
  store->saved = SavedToken{.Token = "vt_ann", .TokenID = annTokenId};
  // The service fails, or answers and says no.
  struct Case {
    FakeControlPlane::Override answer;
    std::string message;
    int status;
  };
  // A 200 status is not enough for a sign-out: a reply that says revoked is false counts as a
  // refusal too. It is reported as a service error with the reply's detail as its message and 200
  // as its status.
  const Case cases[] = {
      {FakeControlPlane::Override::detailText(500, "database away"), "database away", 500},
      {FakeControlPlane::Override::raw(200, R"({"revoked": false, "detail": "the token is in use"})", "application/json"),
       "the token is in use", 200},
  };
  sys::Result<json> out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake.override(c.answer);
    out = agent->signout(ctx, json::object());
    ASSERT_FALSE(out);
    RPCError e = toRPCError(out.error());
    EXPECT_EQ(e.Code, CodeREST);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_NE(agent->current(), nullptr);
    EXPECT_EQ(store->saved.Token, "vt_ann");
    EXPECT_EQ(fake.last().target, "/v1/auth/tokens/" + std::to_string(annTokenId) + "?self=1");
  }

  // A store that cannot be cleared: the session stays too.
  store->refuse = true;
  // No override is left, so the service raises no objection and only the store fails. Its error
  // comes through unchanged, without a prefix like the "keeping the token: " that enrolment adds.
  out = agent->signout(ctx, json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "store refused");
  EXPECT_NE(agent->current(), nullptr);
}

TEST_F(Session, StatusMap) {
  // Signed out, the map has just these two keys, and the api is the one from the options since
  // there is no session to take it from.
  EXPECT_EQ(agent->authStatus(), (json{{"signed_in", false}, {"api", fake.url()}}));
  signIn("2030-04-01T00:00:00Z");
  EXPECT_EQ(agent->authStatus(), (json{{"signed_in", true},
                                       {"email", "ann@example.com"},
                                       {"tenant", "Ann Co"},
                                       {"is_admin", false},
                                       {"api", fake.url()},
                                       {"token_id", annTokenId},
                                       {"expires_at", "2030-04-01T00:00:00Z"}}));
}

TEST_F(Session, RestoreFromTheStore) {
  ASSERT_TRUE(agent->Restore());  // nothing saved: nothing happens
  EXPECT_EQ(agent->current(), nullptr);
  // An empty saved base is kept empty in the session and is filled in only when the client is
  // built, so such a token follows whatever base the agent is started with.
  store->saved = SavedToken{.Token = "vt_ann", .TokenID = annTokenId, .Email = "ann@example.com", .APIBase = ""};
  ASSERT_TRUE(agent->Restore());
  auto s = agent->current();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->APIBase, "");              // as saved
  EXPECT_EQ(s->client->Base(), fake.url());  // an empty base is the options'
  EXPECT_EQ(s->client->Token(), "vt_ann");
}

// No server is needed: building a client sends nothing. A base passed in wins over the options'
// base, a trailing slash is dropped, and an empty token is accepted, as enrolment requires.
TEST(NewClient, OptionsFillTheGaps) {
  Options o;
  o.APIBase = "https://api.example.com/";
  o.UserAgent = "vorn-agent/1.2";
  auto c = newClient("", o, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Base(), "https://api.example.com");
  EXPECT_EQ(c->Token(), "");
  EXPECT_EQ(c->UserAgent(), "vorn-agent/1.2");
  c = newClient("http://127.0.0.1:9", o, "vt_x");
  EXPECT_EQ(c->Base(), "http://127.0.0.1:9");
  EXPECT_EQ(c->Token(), "vt_x");
  // An unreadable CA file fails when the client is built, not at its first request, and the
  // "ca_cert: " prefix names the setting to blame.
  o.CACert = "/nonexistent/ca.pem";
  auto bad = newClient("", o, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("ca_cert: ")) << bad.error().text();
}

}  // namespace
}  // namespace vorn::agent
