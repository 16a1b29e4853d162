// The vorn-agent program signing this computer in and out: run as an
// unprivileged user, reached over its real socket, against the fake control
// plane, with the fake keychain tool and macOS tools in a tree of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "cli/internal/agent/session.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/config/update.hpp"
#include "cli/internal/sys/host.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/vorn.hpp"
#include "tests/agent_session_e2e/support.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::sessiontest {
namespace {

namespace fs = std::filesystem;
using agenttest::AgentHome;
using agenttest::AgentProcess;
using agenttest::eventually;
using fakes::FakeControlPlane;

// Gives the UTC time `d` from now in the form 2030-01-02T03:04:05Z, which is 20 characters and so
// fits `buf` with its ending zero. The renewal tests use it to put a saved token a few days from
// its expiry.
std::string isoIn(std::chrono::seconds d) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + d);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// GoogleTest builds a new fixture for each test, so the home, the keychain, the service's tokens
// and the code counter all start afresh. State is carried only across restarts within one test,
// which is what the restart checks lean on.
class Program : public ::testing::Test {
 protected:
  // No program is started here: a test first sets up the keychain, token file or profiles it
  // needs, then calls start(). VORN_CONFIG_DIR is set in the test's own process, so config::Load()
  // and config::Save() work on the file the agent uses.
  void SetUp() override {
    ann = fake.addUser("vt_ann_login", "ann@example.com", false, "Ann Co");
    bob = fake.addUser("vt_bob_login", "bob@example.com", false, "Bob Co");
    ASSERT_TRUE(fake.start());
    // The test reads (and sometimes prepares) the agent's profiles file.
    configDir.emplace("VORN_CONFIG_DIR", home.path("vorn").c_str());
  }
  // The program goes first, while the service it talks to is still up; the environment variable is
  // put back last.
  void TearDown() override {
    agentProc.reset();
    fake.stop();
    configDir.reset();
  }

  // An enrolment code for `u`.
  std::string codeFor(const FakeControlPlane::User& u) {
    // The counter keeps codes apart even for the same user: with id 3, the first two codes of a
    // test are vorn-TEST-0003-0001 and vorn-TEST-0003-0002.
    std::string code = fmt::format("vorn-TEST-{:04d}-{:04d}", u.id, ++codes);
    fake.withState([&](FakeControlPlane::State& s) { s.enrolCodes[code] = json{{"code", code}, {"user_id", u.id}}; });
    return code;
  }

  // Starts (or restarts) the program and waits until it serves.
  void start(std::string api = "") {
    // A restart has to end the old run cleanly first. The home and the fake keychain stay as they
    // are, so the new run finds what the old one saved.
    if (agentProc) stop();
    // An empty `api` means the fake service; a test passes another base only to show that it is
    // not the one used.
    agentProc = std::make_unique<AgentProcess>(home, std::vector<std::string>{"--api", api.empty() ? fake.url() : api},
                                              std::map<std::string, std::string>{mac.env()});
    // The wait also ends when the program dies, so a failed start is reported at once with its log
    // instead of running into the time limit. The check after it tells the two outcomes apart.
    ASSERT_TRUE(eventually([&] { return log().find("listening on") != std::string::npos || !agentProc->running(); }))
        << log();
    ASSERT_TRUE(agentProc->running()) << log();
  }
  // Needs a running program. Its error output is copied to lastLog before the process object goes,
  // so that log() still has something to show afterwards.
  void stop() {
    agentProc->signal(SIGTERM);
    auto e = agentProc->wait();
    EXPECT_EQ(e.code, 0) << e.err;
    lastLog = e.err;
    agentProc.reset();
  }
  // Covers one run only: after a restart the earlier output is gone. Checks that a message is
  // absent therefore speak of the latest run alone.
  std::string log() { return agentProc ? agentProc->err() : lastLog; }
  Conn connect() { return Conn(home.socketPath()); }

  // The token the service made with a label starting with `label`.
  FakeControlPlane::Token token(const std::string& label) {
    // Takes the first match in the map's order, so it is only clear-cut while one token has such a
    // label. Without a match the result is a default Token, which is why tests check that the id
    // is above 0.
    return fake.withState([&](FakeControlPlane::State& s) {
      for (const auto& [id, t] : s.tokens)
        if (t.row.value("label", "").starts_with(label)) return t;
      return FakeControlPlane::Token{};
    });
  }
  // Finds the login tokens made in SetUp, whose secrets are known beforehand; like token(), it
  // returns a default Token when nothing matches.
  FakeControlPlane::Token tokenBySecret(const std::string& secret) {
    return fake.withState([&](FakeControlPlane::State& s) {
      for (const auto& [id, t] : s.tokens)
        if (t.secret == secret) return t;
      return FakeControlPlane::Token{};
    });
  }
  bool revoked(int64_t id) {
    // contains() comes first because operator[] on a map would add an entry for an unknown id. A
    // token the service does not have counts as not revoked.
    return fake.withState([&](FakeControlPlane::State& s) { return s.tokens.contains(id) && s.tokens[id].revoked; });
  }
  // The path is matched by prefix, so /v1/auth/tokens also takes in /v1/auth/tokens/7; the method
  // is what separates creating a token from revoking one.
  std::vector<FakeControlPlane::Recorded> requests(const std::string& method, const std::string& pathPrefix) {
    std::vector<FakeControlPlane::Recorded> out;
    for (auto& r : fake.journal())
      if (r.method == method && r.path.starts_with(pathPrefix)) out.push_back(r);
    return out;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // load the test goes on with an empty File.
  config::File profiles() {
    auto f = config::Load();
    EXPECT_TRUE(f) << f.error().text();
    return f.value_or(config::File{});
  }
  // A profiles file as the command-line client would have left it.
  void writeProfiles(const config::File& f) {
    // When the tests run as root, the save leaves root's files behind, while the agent runs as an
    // unprivileged user. The directory, the file and the lock are all handed over so that the
    // agent can rewrite the profiles.
    ASSERT_TRUE(config::Save(f));
    if (agenttest::runningAsRoot()) {
      ASSERT_EQ(::chown(config::Dir().c_str(), agenttest::kNobody, agenttest::kNobody), 0);
      ASSERT_EQ(::chown(config::Path().c_str(), agenttest::kNobody, agenttest::kNobody), 0);
      // The writers' lock beside it, made by the save above.
      ASSERT_EQ(::chown(config::LockPath().c_str(), agenttest::kNobody, agenttest::kNobody), 0);
    }
  }
  std::string tokenFile() { return home.path("config/desktop-token.json"); }

  // Enrols with a fresh code of `u` and returns the result.
  json enrol(Conn& c, const FakeControlPlane::User& u) { return c.result("auth.enroll", {{"code", codeFor(u)}}); }

  // The order of these members matters: `mac` is built from `home`, so `home` must come before it.
  // Destruction runs the other way, so `agentProc` goes before the service, the fake tools and the
  // home it uses.
  AgentHome home;
  std::optional<testsupport::ScopedEnv> configDir;  // VORN_CONFIG_DIR while a test runs
  FakeMac mac{home};
  FakeControlPlane fake;
  FakeControlPlane::User ann, bob;
  std::unique_ptr<AgentProcess> agentProc;
  std::string lastLog;
  int codes = 0;
};

// Follows one sign-in from end to end: signed out, enrolled, stored in the keychain and the
// profiles file, used for a forwarded call, and restored by a second run.
TEST_F(Program, EnrolWithACodeKeepsTheTokenInTheKeychainAndSurvivesARestart) {
  start();
  Conn c = connect();
  ASSERT_TRUE(c.connected()) << c.error();
  EXPECT_EQ(c.result("auth.status"), (json{{"signed_in", false}, {"api", fake.url()}}));
  // Forwarded methods need a session.
  EXPECT_EQ(c.call("volumes.list")["error"]["code"], -32001);
  // Subscribed before enrolling, so that the auth.changed event checked below has a listener when
  // it is sent.
  c.result("events.subscribe");

  std::string code = codeFor(ann);
  json r = c.result("auth.enroll", {{"code", code}});
  EXPECT_EQ(r, (json{{"email", "ann@example.com"},
                     {"tenant", "Ann Co"},
                     {"is_admin", false},
                     {"api", fake.url()},
                     {"cli_profile", "default"},
                     {"cli_config", home.path("vorn/config")}}));

  // One code yields two tokens: the agent keeps the desktop one for itself and writes the other
  // into the command line's profile. Revoking or replacing one leaves the other a separate matter.
  auto desktop = token("desktop:"), cli = token("cli:");
  ASSERT_GT(desktop.id, 0);
  ASSERT_GT(cli.id, 0);
  // The enrolment request carries no token, and asks for both kinds.
  auto sent = requests("POST", "/v1/auth/enroll");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].hasHeader("Authorization"));
  EXPECT_EQ(sent[0].bodyJSON(),
            (json{{"code", code}, {"hostname", sys::shortHostName()}, {"kinds", {"desktop", "cli"}}}));

  // auth.changed carries the status map.
  auto ev = c.takeQueued();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "auth.changed");
  // The id and expiry come from the service's own record of the desktop token. The same map is
  // compared three times: in the event, in auth.status, and again after the restart.
  json status = {{"signed_in", true}, {"email", "ann@example.com"}, {"tenant", "Ann Co"},  {"is_admin", false},
                 {"api", fake.url()}, {"token_id", desktop.id},      {"expires_at", desktop.row["expires_at"]}};
  EXPECT_EQ(ev[0]["result"], status);
  EXPECT_EQ(c.result("auth.status"), status);

  // The keychain holds the sign-in; no token file; the token never in an argument list.
  EXPECT_FALSE(statOf(tokenFile()).exists);
  auto item = mac.item();
  ASSERT_TRUE(item);
  auto saved = agent::decodeSavedToken(*item);
  ASSERT_TRUE(saved);
  // The whole struct is compared, so a field the agent fills wrongly or leaves out fails here, not
  // only a wrong secret.
  EXPECT_EQ(*saved, (agent::SavedToken{.Token = desktop.secret,
                                       .TokenID = desktop.id,
                                       .Email = "ann@example.com",
                                       .Tenant = "Ann Co",
                                       .IsAdmin = false,
                                       .APIBase = fake.url(),
                                       .Expires = desktop.row["expires_at"],
                                       .CACert = ""}));
  // The secret is looked for both as it is and in hex, since either spelling in an argument list
  // would give it away.
  std::string argv = mac.keychainArgv();
  EXPECT_EQ(argv.find(desktop.secret), std::string::npos);
  EXPECT_EQ(argv.find(toHex(desktop.secret)), std::string::npos);
  EXPECT_EQ(log().find(desktop.secret), std::string::npos);

  // The command line is signed in at the top level.
  config::File f = profiles();
  // With no earlier profiles file the sign-in goes to the top level, so no named profile is
  // current. Operator must be set to false, which is not the same as being absent.
  EXPECT_EQ(f.APIBase, fake.url());
  EXPECT_EQ(f.Token, cli.secret);
  EXPECT_EQ(f.Email, "ann@example.com");
  EXPECT_EQ(f.Operator, std::optional<bool>(false));
  EXPECT_EQ(f.Current, "");
  EXPECT_EQ(statOf(config::Path()).mode, 0600u);

  // Forwarded methods now reach the service with the desktop token.
  fake.addVolume(cli.secret, "docs", 1 << 30);
  json vols = c.result("volumes.list");
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0]["name"], "docs");
  EXPECT_EQ(fake.last().header("Authorization"), "Bearer " + desktop.secret);

  // A restart restores the session from the keychain.
  start();
  Conn again = connect();
  EXPECT_EQ(again.result("auth.status"), status);
  EXPECT_EQ(again.result("volumes.list").size(), 1u);
  EXPECT_EQ(fake.last().header("Authorization"), "Bearer " + desktop.secret);
  // Neither message may appear in the second run's log: the session has to come from the keychain,
  // not from a fallback.
  EXPECT_EQ(log().find("no keyring"), std::string::npos) << log();
  EXPECT_EQ(log().find("no saved token"), std::string::npos) << log();
}

TEST_F(Program, EnrolWithALink) {
  start("http://127.0.0.1:1");  // nothing listens there: the link's API base must be used
  Conn c = connect();
  std::string escaped;
  for (char ch : fake.url() + "/")
    escaped += ch == ':' ? std::string("%3A") : ch == '/' ? std::string("%2F") : std::string(1, ch);
  json r = c.result("auth.enroll", {{"code", "vornvale://enroll?code=" + codeFor(ann) + "&api=" + escaped}});
  EXPECT_EQ(r["api"], fake.url());
  EXPECT_EQ(r["email"], "ann@example.com");
  EXPECT_EQ(c.result("auth.status")["api"], fake.url());
  // The profile must also name the link's base, or the command line would be pointed at the dead
  // --api address.
  EXPECT_EQ(profiles().APIBase, fake.url());
  EXPECT_TRUE(c.result("volumes.list").is_array());

  // A link that would send the code elsewhere than a plain http(s) service is refused.
  json bad = c.call("auth.enroll", {{"code", "vornvale://enroll?code=" + codeFor(ann) + "&api=file%3A%2F%2F%2Fetc"}});
  EXPECT_EQ(bad["error"], (json{{"code", -32602}, {"message", "api \"file:///etc\": must be a full http:// or https:// URL"}}));
  json other = c.call("auth.enroll", {{"code", "vornvale://elsewhere?code=" + codeFor(ann)}});
  EXPECT_EQ(other["error"], (json{{"code", -32602}, {"message", "that is not an enrolment link"}}));
}

TEST_F(Program, KeychainRefusingKeepsTheTokenInA0600File) {
  mac.keychainMode("refuse-add");
  // An older token file, readable by others: the new one is written 0600 whatever it was.
  ::mkdir(home.path("config").c_str(), 0755);
  // The directory was just made by the test's own user. Under root it has to be given to the
  // agent's user, who must tighten it from 0755 to 0700 and write the token file in it.
  if (agenttest::runningAsRoot()) {
    ASSERT_EQ(::chown(home.path("config").c_str(), agenttest::kNobody, agenttest::kNobody), 0);
  }
  mac.writeOwned(tokenFile(), "{}", 0644);

  start();
  Conn c = connect();
  enrol(c, ann);
  auto desktop = token("desktop:");

  // Mode, owner and directory are all checked because the file started as 0644: writing new
  // content into it without changing the mode would leave the token readable by others.
  auto file = statOf(tokenFile());
  ASSERT_TRUE(file.exists);
  EXPECT_EQ(file.mode, 0600u);
  EXPECT_EQ(file.uid, agentUid());
  EXPECT_EQ(statOf(home.path("config")).mode, 0700u);
  auto saved = agent::decodeSavedToken(readFile(tokenFile()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, desktop.secret);
  // With nothing in the keychain, the restart below can only get the session from the file.
  EXPECT_FALSE(mac.item());
  // What the tool says about a refused write is not repeated: it may quote the command, secret included.
  EXPECT_NE(log().find("no keyring (security add-generic-password: exit status 36); "
                       "the token is kept in a 0600 file instead"),
            std::string::npos)
      << log();

  // A restart restores it from the file.
  start();
  Conn again = connect();
  EXPECT_EQ(again.result("auth.status")["token_id"], desktop.id);
  again.result("volumes.list");
  EXPECT_EQ(fake.last().header("Authorization"), "Bearer " + desktop.secret);
}

// Unlike the refused write above, the notice checked here comes from reading: the second run asks
// find-generic-password, is turned away, and goes on to the token file.
TEST_F(Program, LockedKeychainLoadsTheFileWithANotice) {
  mac.keychainMode("locked");
  start();
  Conn c = connect();
  enrol(c, ann);
  auto desktop = token("desktop:");
  start();
  EXPECT_NE(log().find("no keyring (security: find-generic-password: User interaction is not allowed.); using the token file"),
            std::string::npos)
      << log();
  Conn again = connect();
  EXPECT_EQ(again.result("auth.status")["token_id"], desktop.id);
}

TEST_F(Program, SignOutRevokesBothTokensAndEmptiesTheTopLevelProfile) {
  start();
  Conn c = connect();
  enrol(c, ann);
  auto desktop = token("desktop:"), cli = token("cli:");
  c.result("events.subscribe");
  // Enrolling has already left requests in the journal; clearing it lets the test count exactly
  // those of the sign-out.
  fake.clearJournal();

  EXPECT_EQ(c.result("auth.signout"), (json{{"signed_in", false}}));
  auto ev = c.takeQueued();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (json{{"jsonrpc", "2.0"}, {"event", "auth.changed"}, {"result", {{"signed_in", false}, {"api", fake.url()}}}}));

  // The desktop token's revocation first; then whoami with the command-line
  // token and that token's revocation by itself.
  auto journal = fake.journal();
  // The count is asserted before the entries are read by index. The order has a use: as the
  // desktop revocation goes out first, a refusal there stops the sign-out before the command line
  // is touched, as the next test checks.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].method + " " + journal[0].target, "DELETE /v1/auth/tokens/" + std::to_string(desktop.id) + "?self=1");
  EXPECT_EQ(journal[0].header("Authorization"), "Bearer " + desktop.secret);
  EXPECT_EQ(journal[1].method + " " + journal[1].target, "POST /v1/auth/whoami");
  EXPECT_EQ(journal[1].header("Authorization"), "Bearer " + cli.secret);
  EXPECT_EQ(journal[2].method + " " + journal[2].target, "DELETE /v1/auth/tokens/" + std::to_string(cli.id) + "?self=1");
  EXPECT_EQ(journal[2].header("Authorization"), "Bearer " + cli.secret);
  EXPECT_TRUE(revoked(cli.id));
  EXPECT_TRUE(revoked(desktop.id));
  // Only the two tokens made by enrolling are revoked; another token of the same account stays
  // valid.
  EXPECT_FALSE(revoked(tokenBySecret("vt_ann_login").id));

  // Just the token is emptied; the service's address and the e-mail stay in the profile.
  config::File f = profiles();
  EXPECT_EQ(f.Token, "");
  EXPECT_EQ(f.APIBase, fake.url());
  EXPECT_EQ(f.Email, "ann@example.com");
  EXPECT_FALSE(mac.item());
  EXPECT_FALSE(statOf(tokenFile()).exists);
  EXPECT_EQ(c.result("auth.status"), (json{{"signed_in", false}, {"api", fake.url()}}));
  EXPECT_EQ(c.call("volumes.list")["error"]["code"], -32001);

  start();
  EXPECT_EQ(connect().result("auth.status")["signed_in"], false);
}

TEST_F(Program, ARefusedSignOutLeavesTheCommandLineSignedIn) {
  start();
  Conn c = connect();
  enrol(c, ann);
  auto desktop = token("desktop:"), cli = token("cli:");
  // Kept as raw text, so that even a rewrite of the profiles file with other formatting would show
  // up as a change.
  const std::string before = readFile(config::Path());
  c.result("events.subscribe");
  struct Case {
    std::string name;
    FakeControlPlane::Override answer;
    std::string message;
  };
  const std::string self = "/v1/auth/tokens/" + std::to_string(desktop.id);
  // Two ways to be refused: an answer that says "ok": false with its reason in "error", and a 500
  // with its reason in "detail". The caller must see the service's own words in both cases.
  for (const Case& k : std::initializer_list<Case>{
           {"said no", {.method = "DELETE", .path = self, .body = R"({"ok": false, "error": "the token is pinned by policy"})"},
            "the token is pinned by policy"},
           {"failed", {.method = "DELETE", .path = self, .status = 500, .body = R"({"detail": "database away"})"},
            "database away"},
       }) {
    SCOPED_TRACE(k.name);
    fake.clearJournal();
    fake.override(k.answer);
    json r = c.call("auth.signout");
    EXPECT_EQ(r["error"]["code"], -32000) << r;
    EXPECT_EQ(r["error"]["message"], k.message) << r;
    // Only the refused request went out; nothing here changed.
    ASSERT_EQ(fake.journal().size(), 1u);
    EXPECT_EQ(fake.journal()[0].target, self + "?self=1");
    EXPECT_EQ(readFile(config::Path()), before);
    EXPECT_FALSE(revoked(cli.id));
    EXPECT_FALSE(revoked(desktop.id));
    EXPECT_TRUE(mac.item());
    EXPECT_EQ(c.result("auth.status")["signed_in"], true);
    EXPECT_TRUE(c.takeQueued().empty());
  }
  // The command line is still signed in.
  auto who = testsupport::runVorn({"auth", "whoami", "-o", "plain"}, {.env = {"VORN_CONFIG_DIR=" + config::Dir()}});
  EXPECT_EQ(who.code, 0) << who.err;
  EXPECT_NE(who.out.find("email\tann@example.com\n"), std::string::npos) << who.out;
}

// Signing out twice, or before any sign-in, is a success and not an error, but it sends no event
// and makes no request because nothing changed.
TEST_F(Program, SignOutWithoutASessionDoesNothing) {
  start();
  Conn c = connect();
  c.result("events.subscribe");
  EXPECT_EQ(c.result("auth.signout"), (json{{"signed_in", false}}));
  EXPECT_TRUE(c.takeQueued().empty());
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(Program, SignOutWhenTheServiceAlreadyForgotTheDesktopToken) {
  start();
  Conn c = connect();
  enrol(c, ann);
  auto desktop = token("desktop:");
  c.result("events.subscribe");
  // A 401 means that the service no longer knows the token, so there is nothing left to revoke and
  // the local sign-out goes ahead. The 500 in ARefusedSignOutLeavesTheCommandLineSignedIn instead
  // keeps the session.
  fake.override({.method = "DELETE", .path = "/v1/auth/tokens/" + std::to_string(desktop.id), .status = 401,
                 .body = R"({"detail":"Invalid or missing API token"})"});
  EXPECT_EQ(c.result("auth.signout"), (json{{"signed_in", false}}));
  auto ev = c.takeQueued();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["result"]["signed_in"], false);
  EXPECT_FALSE(mac.item());
  start();
  EXPECT_EQ(connect().result("auth.status")["signed_in"], false);
}

TEST_F(Program, AnotherAccountsCommandLineProfileIsLeftAlone) {
  struct Case {
    std::string name;
    std::string topEmail;  // the e-mail the top-level profile claims; its token is always Bob's
    size_t whoamis;        // whoami calls at sign-out
  };
  for (const auto& c : std::initializer_list<Case>{
           {"another e-mail in the profile", "bob@example.com", 1},  // only the desktop profile is asked about
           {"our e-mail in the profile, but the service says otherwise", "ANN@example.com", 2},
       }) {
    SCOPED_TRACE(c.name);
    config::File before;
    before.APIBase = fake.url();
    before.Token = "vt_bob_login";
    before.Email = c.topEmail;
    // A setting that has nothing to do with signing in, there to show that the whole top-level
    // profile survives and not just its token.
    before.DownloadBase = "https://dl.example.com";
    writeProfiles(before);

    start();
    Conn conn = connect();
    json r = enrol(conn, ann);
    // The top level holds another token: the agent writes "desktop" and makes it current.
    EXPECT_EQ(r["cli_profile"], "desktop");
    auto cli = token("cli:");
    config::File after = profiles();
    // The cast compares the top-level profile alone. Current and Profiles belong to File and are
    // meant to change here, so comparing whole files would fail.
    EXPECT_EQ(static_cast<const config::Profile&>(after), static_cast<const config::Profile&>(before));
    EXPECT_EQ(after.Current, "desktop");
    ASSERT_TRUE(after.Profiles.contains("desktop"));
    EXPECT_EQ(after.Profiles["desktop"].Token, cli.secret);
    EXPECT_EQ(after.Profiles["desktop"].Email, "ann@example.com");

    fake.clearJournal();
    EXPECT_EQ(conn.result("auth.signout"), (json{{"signed_in", false}}));
    EXPECT_EQ(requests("POST", "/v1/auth/whoami").size(), c.whoamis);
    config::File out = profiles();
    EXPECT_EQ(static_cast<const config::Profile&>(out), static_cast<const config::Profile&>(before));
    // Sign-out undoes what enrolling added: the "desktop" entry goes and Current is empty again,
    // so the command line is back on Bob's top-level profile.
    EXPECT_FALSE(out.Profiles.contains("desktop"));
    EXPECT_EQ(out.Current, "");
    EXPECT_TRUE(revoked(cli.id));
    EXPECT_FALSE(revoked(tokenBySecret("vt_bob_login").id));

    // Clean slate for the next case.
    stop();
    // Drops the tokens that enrolling made, or token("cli:") could return the previous round's in
    // the next one. Those labelled "test" stay, as the next case still needs Bob's login token.
    // erase() returns the next position, which keeps the loop valid while it removes entries.
    fake.withState([](FakeControlPlane::State& s) {
      for (auto it = s.tokens.begin(); it != s.tokens.end();)
        it = it->second.row.value("label", "") == "test" ? std::next(it) : s.tokens.erase(it);
    });
  }
}

TEST_F(Program, ARefusedKeychainDeleteDoesNotBringTheSessionBack) {
  start();
  Conn c = connect();
  enrol(c, ann);
  // Switched only after enrolling, so that the keychain really has an item whose removal can be
  // refused.
  mac.keychainMode("refuse-delete");
  EXPECT_EQ(c.result("auth.signout"), (json{{"signed_in", false}}));
  EXPECT_NE(log().find("keyring delete: security: SecKeychainItemDelete: User interaction is not allowed."),
            std::string::npos)
      << log();
  EXPECT_TRUE(mac.item());  // the keychain still holds the revoked token
  start();
  EXPECT_EQ(connect().result("auth.status")["signed_in"], false);
  EXPECT_EQ(log().find("no saved token"), std::string::npos) << log();
}

TEST_F(Program, ATokenCloseToItsExpiryIsRenewedAtStart) {
  auto login = tokenBySecret("vt_ann_login");
  // Ann's login token stands in as the saved desktop token: the service knows it, so it can
  // authorise its own renewal. Three days left is close enough to the expiry for the agent to
  // renew.
  agent::SavedToken old{.Token = login.secret,
                        .TokenID = login.id,
                        .Email = "ann@example.com",
                        .Tenant = "Ann Co",
                        .APIBase = fake.url(),
                        .Expires = isoIn(std::chrono::days(3))};
  mac.putItem(old);
  start();
  // start() returns once the program is listening, and the renewal may finish after that, so the
  // test waits for its log line before looking at tokens.
  ASSERT_TRUE(eventually([&] { return log().find("renewed the desktop token") != std::string::npos; })) << log();
  // The old token's label does not begin with "desktop:", so this can only find the one made by
  // the renewal.
  auto renewed = token("desktop:");
  ASSERT_GT(renewed.id, 0);
  EXPECT_NE(log().find(fmt::format("renewed the desktop token ({} -> {})", login.id, renewed.id)), std::string::npos);
  auto sent = requests("POST", "/v1/auth/tokens");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bodyJSON(), (json{{"label", "desktop:" + sys::shortHostName()}, {"expires_in_days", 90}}));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + login.secret);
  EXPECT_TRUE(revoked(login.id));
  // The keychain item must hold the new token by now, since the old one is revoked and would be
  // useless at the next start. The e-mail is carried over from the old item.
  auto item = agent::decodeSavedToken(mac.item().value_or(""));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Token, renewed.secret);
  EXPECT_EQ(item->Email, "ann@example.com");
  EXPECT_EQ(connect().result("auth.status")["token_id"], renewed.id);
}

TEST_F(Program, ARenewalTheKeychainRefusesIsRestoredFromTheFile) {
  auto login = tokenBySecret("vt_ann_login");
  mac.putItem({.Token = login.secret, .TokenID = login.id, .Email = "ann@example.com", .APIBase = fake.url(),
               .Expires = isoIn(std::chrono::days(1))});
  mac.keychainMode("refuse-add");
  start();
  ASSERT_TRUE(eventually([&] { return log().find("renewed the desktop token") != std::string::npos; })) << log();
  auto renewed = token("desktop:");
  EXPECT_TRUE(revoked(login.id));
  // The keychain still holds the old, revoked token; the file holds the new one.
  EXPECT_NE(mac.item().value_or("").find(login.secret), std::string::npos);

  start();
  Conn c = connect();
  // At this start both places hold a token: the keychain the revoked one, the file its
  // replacement. The id shows that the file's was chosen, although the keychain could be read.
  EXPECT_EQ(c.result("auth.status")["token_id"], renewed.id);
  c.result("volumes.list");
  EXPECT_EQ(fake.last().header("Authorization"), "Bearer " + renewed.secret);
}

TEST_F(Program, Preflight) {
  start();
  Conn c = connect();
  struct Case {
    std::string swVers;  // script body; "" removes sw_vers
    json macOS;
  };
  const std::string fix = "macOS 13 or later is needed for the engine (Apple's virtualisation)";
  // 13.0 is the lowest version that passes, and a passing check has no "fix". 12.7.4 falls short,
  // and without sw_vers the version is shown as "?" and counts as a failure too.
  for (const auto& k : std::initializer_list<Case>{
           {"echo 13.0", {{"name", "macOS"}, {"ok", true}, {"info", "13.0"}}},
           {"echo 12.7.4", {{"name", "macOS"}, {"ok", false}, {"info", "12.7.4"}, {"fix", fix}}},
           {"", {{"name", "macOS"}, {"ok", false}, {"info", "?"}, {"fix", fix}}},
       }) {
    SCOPED_TRACE(k.swVers);
    // The script is swapped while the same program keeps running, so each preflight.run has to ask
    // for the version again instead of remembering it.
    mac.swVers(k.swVers);
    json checks = c.result("preflight.run");
    ASSERT_EQ(checks.size(), 6u) << checks;
    EXPECT_EQ(checks[0], (json{{"name", "not root"}, {"ok", true}}));
    EXPECT_EQ(checks[1], k.macOS);
    EXPECT_EQ(checks[2], (json{{"name", "Apple silicon"}, {"ok", true}}));
    EXPECT_EQ(checks[3], (json{{"name", "virtualisation"}, {"ok", true}}));
    EXPECT_EQ(checks[4], (json{{"name", "limactl"}, {"ok", false}, {"info", "not found"},
                               {"fix", "reinstall Vornvale (the app bundles limactl)"}}));
    EXPECT_EQ(checks[5], (json{{"name", "SMB client"}, {"ok", true}}));
  }
  // The limactl the agent is told about, and no SMB client.
  fs::remove(mac.root() + "/sbin/mount_smbfs");
  agentProc->signal(SIGTERM);
  agentProc->wait();
  // Built by hand because start() passes nothing but --api, and this run also needs --limactl.
  agentProc = std::make_unique<AgentProcess>(home, std::vector<std::string>{"--api", fake.url(), "--limactl", mac.limactl()},
                                            std::map<std::string, std::string>{mac.env()});
  ASSERT_TRUE(eventually([&] { return log().find("listening on") != std::string::npos; })) << log();
  json checks = connect().result("preflight.run");
  // Without mount_smbfs the "SMB client" entry is missing from the list instead of being reported
  // as failed, which takes the count from six to five and leaves limactl last.
  ASSERT_EQ(checks.size(), 5u) << checks;
  EXPECT_EQ(checks[4], (json{{"name", "limactl"}, {"ok", true}, {"info", mac.limactl()}}));
}

}  // namespace
}  // namespace vorn::sessiontest
