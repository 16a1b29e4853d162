// vorn auth end to end: the built program against the fake control plane,
// with its standard input a pipe, /dev/null or a terminal, in a temporary
// config folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/auth_e2e/harness.hpp"
#include "tests/support/vorn.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::authtest {
namespace {

using fakes::FakeControlPlane;
using json = nlohmann::json;

const std::string kNotAuthorised = "not authorised: the token is missing, revoked or wrong (run `vorn auth login`)";

class AuthE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    ann = fake.addUser("tok-ann", "ann@example.com", false, "Ann Co");
    fake.addUser("tok-ops", "ops@example.com", true, "Operations");
    url = fake.url();
  }
  void TearDown() override { fake.stop(); }

  std::string config() const { return dir.path + "/config"; }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("VORN_CONFIG_DIR=" + dir.path);
    extra.push_back("HOME=" + dir.path);
    return extra;
  }

  Proc vorn(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
            std::vector<std::string> extraEnv = {}) {
    return testsupport::runVorn(args, testsupport::piped(input, env(std::move(extraEnv))));
  }

  // A one-use enrolment code of Ann's, minted through vorn itself.
  json mintCode(const std::string& label = "laptop") {
    auto p = vorn({"--api", url, "--token", "tok-ann", "auth", "enroll-code", "--label", label, "-o", "json"});
    EXPECT_EQ(p.code, 0) << p.err;
    return json::parse(p.out);
  }

  std::vector<FakeControlPlane::Recorded> requests(const std::string& method, const std::string& path) {
    std::vector<FakeControlPlane::Recorded> out;
    for (auto& r : fake.journal())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }

  TempDir dir;
  FakeControlPlane fake;
  FakeControlPlane::User ann;
  std::string url;
};

// ---------------------------------------------------------------- login

TEST_F(AuthE2E, LoginWithPipedTokenWritesPrivateProfile) {
  auto p = vorn({"auth", "login", "--api", url + "/"}, "  tok-ann  \n");
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.err, "");  // no prompt when the token comes through a pipe
  EXPECT_EQ(p.out, fmt::format("logged in as ann@example.com (tenant Ann Co) against {}; saved to {}\n", url, config()));
  EXPECT_EQ(readFile(config()), fmt::format(R"({{
  "api_base": "{}",
  "token": "tok-ann",
  "email": "ann@example.com",
  "operator": false
}}
)",
                                            url));
  EXPECT_EQ(modeOf(config()), 0600u);
  EXPECT_EQ(modeOf(dir.path), 0700u);

  auto checks = requests("POST", "/v1/auth/whoami");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].header("Authorization"), "Bearer tok-ann");

  // The saved token works for the next command.
  auto who = vorn({"auth", "whoami", "-o", "plain"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_NE(who.out.find("email\tann@example.com\n"), std::string::npos) << who.out;
}

TEST_F(AuthE2E, LoginWithoutTokenIsUsageError) {
  const std::string refusal = "vorn: no token given (paste it, pass --token, or pipe it on stdin)\n";
  for (const auto& input : std::vector<std::string>{"", " \n\n"}) {
    auto p = vorn({"auth", "login", "--api", url}, input);
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.err, refusal);
    EXPECT_EQ(p.out, "");
  }
  // /dev/null is no terminal: no prompt, and the empty input is refused the
  // same way.
  auto devnull = vorn({"auth", "login", "--api", url}, std::nullopt);
  EXPECT_EQ(devnull.code, 2);
  EXPECT_EQ(devnull.err, refusal);
  // Endless input without a newline is read up to a bound, then refused.
  auto zero = testsupport::run({"/bin/sh", "-c", "exec \"$0\" auth login --api \"$1\" </dev/zero", VORN_BIN, url},
                               {.env = env()});
  EXPECT_EQ(zero.code, 2);
  EXPECT_EQ(zero.err, "vorn: the token given is longer than 65536 bytes; nothing was read after that\n");
  EXPECT_FALSE(exists(config()));
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(AuthE2E, LoginFailureSavesNothing) {
  auto p = vorn({"auth", "login", "--api", url, "--token", "tok-wrong"});
  EXPECT_EQ(p.code, 3);
  EXPECT_EQ(p.err, "vorn: login failed: " + kNotAuthorised + "\n");
  EXPECT_FALSE(exists(config()));

  auto bad = vorn({"auth", "login", "--api", "ftp://example.com", "--token", "tok-ann"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "vorn: --api \"ftp://example.com\": must be a full http:// or https:// URL\n");
  EXPECT_FALSE(exists(config()));
}

TEST_F(AuthE2E, LoginAtTerminalPromptsWithoutEcho) {
  auto t = runVornAtTerminal({"auth", "login", "--api", url}, env(), "API token: ", "tok-ann\n");
  ASSERT_TRUE(t.promptSeen) << t.proc.err;
  EXPECT_EQ(t.proc.code, 0) << t.proc.err;
  EXPECT_EQ(t.proc.err, "API token: ");
  EXPECT_TRUE(t.echoOffAtPrompt);
  EXPECT_TRUE(t.echoOnAfter);
  EXPECT_EQ(t.screen.find("tok-ann"), std::string::npos) << t.screen;
  EXPECT_NE(t.proc.out.find("logged in as ann@example.com"), std::string::npos);
  EXPECT_NE(readFile(config()).find("\"token\": \"tok-ann\""), std::string::npos);
}

TEST_F(AuthE2E, LoginPromptInterruptedLeavesTerminalEchoing) {
  auto t = runVornAtTerminal({"auth", "login", "--api", url}, env(), "API token: ", "", /*interrupt=*/true);
  ASSERT_TRUE(t.promptSeen);
  EXPECT_TRUE(t.echoOffAtPrompt);
  EXPECT_EQ(t.proc.signal, SIGINT);
  EXPECT_TRUE(t.echoOnAfter);
  EXPECT_FALSE(exists(config()));
}

TEST_F(AuthE2E, LoginNamedProfileThenDefault) {
  writeFile(config(), fmt::format(R"({{"api_base": "{}", "download_base": "https://dl.example.com", "insecure": true,
    "update_pubkey": "RWkey"}})",
                                  url),
            0600);
  // A new named profile starts from the default one's settings.
  auto lab = vorn({"auth", "login", "--profile", "lab", "--token", "tok-ops"});
  ASSERT_EQ(lab.code, 0) << lab.err;
  EXPECT_EQ(readFile(config()), fmt::format(R"({{
  "api_base": "{0}",
  "download_base": "https://dl.example.com",
  "insecure": true,
  "update_pubkey": "RWkey",
  "current_profile": "lab",
  "profiles": {{
    "lab": {{
      "api_base": "{0}",
      "token": "tok-ops",
      "insecure": true,
      "email": "ops@example.com",
      "operator": true
    }}
  }}
}}
)",
                                            url));
  // --profile default writes the top level and forgets current_profile;
  // the other keys of that profile stay.
  auto top = vorn({"auth", "login", "--profile", "default"}, "tok-ann\n");
  ASSERT_EQ(top.code, 0) << top.err;
  EXPECT_EQ(readFile(config()), fmt::format(R"({{
  "api_base": "{0}",
  "token": "tok-ann",
  "download_base": "https://dl.example.com",
  "insecure": true,
  "update_pubkey": "RWkey",
  "email": "ann@example.com",
  "operator": false,
  "profiles": {{
    "lab": {{
      "api_base": "{0}",
      "token": "tok-ops",
      "insecure": true,
      "email": "ops@example.com",
      "operator": true
    }}
  }}
}}
)",
                                            url));
}

TEST_F(AuthE2E, LoginSavesEnvironmentSettingsAndJSONReply) {
  auto p = vorn({"auth", "login", "-o", "json"}, "tok-ann\n", {"VORN_API_BASE=" + url});
  ASSERT_EQ(p.code, 0) << p.err;
  auto reply = json::parse(p.out);
  EXPECT_EQ(reply["email"], "ann@example.com");
  EXPECT_NE(readFile(config()).find("\"api_base\": \"" + url + "\""), std::string::npos);
}

// ---------------------------------------------------------------- whoami

TEST_F(AuthE2E, WhoamiUnauthorisedLeavesFileUntouched) {
  const std::string text = fmt::format(
      "{{\n  \"api_base\": \"{}\",\n  \"token\": \"tok-revoked\",\n  \"email\": \"old@example.com\"\n}}\n", url);
  writeFile(config(), text, 0600);
  auto before = versionOf(config());
  auto p = vorn({"auth", "whoami"});
  EXPECT_EQ(p.code, 3);
  EXPECT_EQ(p.err, "vorn: " + kNotAuthorised + "\n");
  EXPECT_EQ(readFile(config()), text);
  EXPECT_EQ(versionOf(config()), before);
}

TEST_F(AuthE2E, WhoamiRemembersIdentityOnlyWhenItChanged) {
  const std::string current = fmt::format(
      "{{\n  \"api_base\": \"{}\",\n  \"token\": \"tok-ann\",\n  \"email\": \"ann@example.com\",\n"
      "  \"operator\": false\n}}\n",
      url);
  writeFile(config(), current, 0600);
  auto before = versionOf(config());
  auto p = vorn({"auth", "whoami"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("email:    ann@example.com\n"
                               "tenant:   Ann Co (id {})\n"
                               "operator: no\n"
                               "capacity: 1.1 TB\n"
                               "api:      {}\n"
                               "profile:  default\n",
                               ann.tenantId, url));
  EXPECT_EQ(versionOf(config()), before);

  // A stale e-mail and a missing operator flag are brought up to date.
  const std::string stale =
      fmt::format("{{\n  \"api_base\": \"{}\",\n  \"token\": \"tok-ann\",\n  \"email\": \"old@example.com\"\n}}\n", url);
  writeFile(config(), stale, 0600);
  ASSERT_EQ(vorn({"auth", "whoami"}).code, 0);
  EXPECT_EQ(readFile(config()), current);

  // Never under VORN_TOKEN: the file is not the token's source.
  writeFile(config(), stale, 0600);
  before = versionOf(config());
  auto envRun = vorn({"auth", "whoami"}, std::nullopt, {"VORN_TOKEN=tok-ann"});
  ASSERT_EQ(envRun.code, 0) << envRun.err;
  EXPECT_EQ(readFile(config()), stale);
  EXPECT_EQ(versionOf(config()), before);

  // Nor under --token.
  auto flagRun = vorn({"auth", "whoami", "--token", "tok-ann"});
  ASSERT_EQ(flagRun.code, 0) << flagRun.err;
  EXPECT_EQ(versionOf(config()), before);
}

TEST_F(AuthE2E, WhoamiWithoutAdminFlagRewritesEveryTime) {
  writeFile(config(),
            fmt::format("{{\n  \"api_base\": \"{}\",\n  \"token\": \"tok-ann\",\n  \"email\": \"ann@example.com\"\n}}\n",
                        url),
            0600);
  fake.override({.method = "POST", .path = "/v1/auth/whoami", .status = 200,
                 .body = R"({"email": "ann@example.com", "tenant_name": "Ann Co"})"});
  auto before = versionOf(config());
  ASSERT_EQ(vorn({"auth", "whoami"}).code, 0);
  EXPECT_NE(versionOf(config()), before);
  EXPECT_EQ(readFile(config()).find("operator"), std::string::npos);
}

TEST_F(AuthE2E, WhoamiWithoutTokenIsNotSignedIn) {
  auto p = vorn({"auth", "whoami"}, std::nullopt, {"VORN_API_BASE=" + url});
  EXPECT_EQ(p.code, 3);
  EXPECT_EQ(p.err, "vorn: not logged in: run `vorn auth login` first\n");
  EXPECT_TRUE(fake.journal().empty());
}

// ---------------------------------------------------------------- enroll

TEST_F(AuthE2E, EnrollWithCode) {
  // Signed in as someone else before: that token must not travel with the code.
  writeFile(config(), fmt::format("{{\"api_base\": \"{}\", \"token\": \"tok-ops\", \"current_profile\": \"default\"}}", url),
            0600);
  auto code = mintCode()["code"].get<std::string>();
  ASSERT_TRUE(code.starts_with("vorn-")) << code;
  fake.clearJournal();

  auto p = vorn({"auth", "enroll", " " + code + " "});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("this computer is signed in as ann@example.com (tenant Ann Co); token saved to {}\n",
                               config()));

  auto sent = requests("POST", "/v1/auth/enroll");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].hasHeader("Authorization"));
  auto body = sent[0].bodyJSON();
  EXPECT_EQ(body["code"], code);
  EXPECT_EQ(body["kinds"], json::array({"cli"}));
  EXPECT_TRUE(body["hostname"].is_string());
  EXPECT_EQ(body["hostname"].get<std::string>().find('.'), std::string::npos);

  auto saved = json::parse(readFile(config()));
  EXPECT_EQ(saved["api_base"], url);
  EXPECT_TRUE(saved["token"].get<std::string>().starts_with("vt_"));
  EXPECT_EQ(saved["email"], "ann@example.com");
  EXPECT_EQ(saved["operator"], false);
  EXPECT_EQ(saved["current_profile"], "default");  // unchanged for the top-level profile
  EXPECT_EQ(modeOf(config()), 0600u);

  // The new token is the one later commands use.
  auto who = vorn({"auth", "whoami", "-o", "plain"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_NE(who.out.find("email\tann@example.com\n"), std::string::npos);

  // A code serves once.
  auto again = vorn({"auth", "enroll", code});
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.err, "vorn: enrolment failed: not found: unknown or used enrolment code\n");
}

TEST_F(AuthE2E, EnrollWithLinkIntoNamedProfile) {
  // The default profile points nowhere: the link's API base is what counts.
  writeFile(config(), R"({"api_base": "http://127.0.0.1:1"})", 0600);
  auto minted = mintCode();
  auto link = minted["link"].get<std::string>();
  ASSERT_TRUE(link.starts_with("vornvale://enroll?code=")) << link;

  auto p = vorn({"auth", "enroll", link, "--profile", "lab", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  // The service's whole reply is printed, the new token included.
  auto reply = json::parse(p.out);
  ASSERT_TRUE(reply["cli"].is_object()) << p.out;

  auto saved = json::parse(readFile(config()));
  EXPECT_EQ(saved["api_base"], "http://127.0.0.1:1");
  EXPECT_EQ(saved["current_profile"], "lab");
  EXPECT_EQ(saved["profiles"]["lab"]["api_base"], url);
  const std::string token = saved["profiles"]["lab"]["token"];
  EXPECT_TRUE(token.starts_with("vt_")) << token;
  EXPECT_EQ(reply["cli"]["token"], token) << p.out;
  EXPECT_EQ(saved["profiles"]["lab"]["operator"], false);

  auto who = vorn({"auth", "whoami", "-o", "plain"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_NE(who.out.find("profile\tlab\n"), std::string::npos) << who.out;
}

TEST_F(AuthE2E, EnrollApiFlagBeatsLink) {
  auto code = mintCode()["code"].get<std::string>();
  auto link = "vornvale://enroll?code=" + code + "&api=http://127.0.0.1:1";
  auto p = vorn({"auth", "enroll", link, "--api", url + "//"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(json::parse(readFile(config()))["api_base"], url);
}

TEST_F(AuthE2E, EnrollWithoutProfileSignsInTheProfileInUse) {
  // current_profile names lab, whose token has gone stale.
  writeFile(config(),
            fmt::format(R"({{"api_base": "http://127.0.0.1:1", "current_profile": "lab",
                             "profiles": {{"lab": {{"api_base": "{}", "token": "tok-stale", "download_base": "https://dl"}}}}}})",
                        url),
            0600);
  ASSERT_EQ(vorn({"auth", "whoami"}).code, 3);
  auto code = mintCode()["code"].get<std::string>();

  auto p = vorn({"auth", "enroll", code});
  ASSERT_EQ(p.code, 0) << p.err;
  auto saved = json::parse(readFile(config()));
  EXPECT_EQ(saved["current_profile"], "lab");
  EXPECT_FALSE(saved.contains("token"));  // the top level is left alone
  EXPECT_EQ(saved["api_base"], "http://127.0.0.1:1");
  EXPECT_TRUE(saved["profiles"]["lab"]["token"].get<std::string>().starts_with("vt_"));
  EXPECT_EQ(saved["profiles"]["lab"]["download_base"], "https://dl");

  auto who = vorn({"auth", "whoami", "-o", "plain"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_NE(who.out.find("email\tann@example.com\n"), std::string::npos);
}

TEST_F(AuthE2E, EnrollRefusesBadInputBeforeReadingAnyFile) {
  // A file that would be refused on reading (exit 1) proves it is not read.
  writeFile(config(), R"({"api_base": "http://127.0.0.1:1"})", 0644);
  struct Case {
    std::string input, message;
  };
  std::vector<Case> cases = {
      {"hello", "that is not an enrolment code or link"},
      {"vorn-ABCDEF", "that is not an enrolment code or link"},
      {"VORN-ABCDEFGHIJ", "that is not an enrolment code or link"},
      {"vornvale://other?code=vorn-AAAA-BBBB", "that is not an enrolment code or link"},
      {"vornvale://enroll?api=" + url, "that is not an enrolment code or link"},
      {"vornvale://enroll?code=vorn-AAAA-BBBB&api=ftp://evil.example.com",
       "link \"ftp://evil.example.com\": must be a full http:// or https:// URL"},
      {"vornvale://enroll?code=vorn-AAAA-BBBB&api=http://user:pw@evil.example.com",
       "link \"http://user:(hidden)@evil.example.com\": must be a full http:// or https:// URL"},
  };
  for (const auto& c : cases) {
    auto p = vorn({"auth", "enroll", c.input});
    EXPECT_EQ(p.code, 2) << c.input;
    EXPECT_EQ(p.err, "vorn: " + c.message + "\n") << c.input;
  }
  EXPECT_TRUE(fake.journal().empty());

  // The same file is refused once the input is good.
  auto p = vorn({"auth", "enroll", "vorn-AAAA-BBBB-CCCC"});
  EXPECT_EQ(p.code, 1);
  EXPECT_NE(p.err.find("refusing to read"), std::string::npos) << p.err;
}

TEST_F(AuthE2E, EnrollReplyWithoutTokenSavesNothing) {
  fake.override({.method = "POST", .path = "/v1/auth/enroll", .status = 200, .body = R"({"cli": {"email": "x@y.z"}})",
                 .times = 2});
  // A sign-in that signed nothing in fails, in every form, and prints nothing.
  for (std::vector<std::string> form : {std::vector<std::string>{}, {"-o", "json"}}) {
    std::vector<std::string> args = {"auth", "enroll", "vorn-AAAA-BBBB-CCCC", "--api", url};
    args.insert(args.end(), form.begin(), form.end());
    auto p = vorn(args);
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "vorn: the server returned no CLI token\n");
    EXPECT_EQ(p.out, "");
    EXPECT_FALSE(exists(config()));
  }
}

TEST_F(AuthE2E, EnrollCodePrintsThreeLines) {
  auto p = vorn({"--api", url, "--token", "tok-ann", "auth", "enroll-code", "--label", ""});
  ASSERT_EQ(p.code, 0) << p.err;
  auto sent = requests("POST", "/v1/auth/enroll-codes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bodyJSON(), json::parse(R"({"label": ""})"));
  auto nl1 = p.out.find('\n');
  ASSERT_NE(nl1, std::string::npos);
  EXPECT_TRUE(p.out.starts_with("code: vorn-"));
  EXPECT_TRUE(p.out.substr(nl1 + 1).starts_with("link: vornvale://enroll?code=vorn-"));
  EXPECT_NE(p.out.find("\n(valid until "), std::string::npos);
  EXPECT_TRUE(p.out.ends_with(", one use; on the other computer: vorn auth enroll <code>, or open the link once "
                              "Vornvale is installed)\n"));

  auto none = vorn({"--api", url, "auth", "enroll-code"});
  EXPECT_EQ(none.code, 3);
}

// ---------------------------------------------------------------- logout

TEST_F(AuthE2E, LogoutExpireRevokesThenForgets) {
  const std::string text = fmt::format(
      "{{\n  \"api_base\": \"{}\",\n  \"token\": \"tok-ann\",\n  \"download_base\": \"https://dl\",\n"
      "  \"email\": \"ann@example.com\",\n  \"operator\": false\n}}\n",
      url);
  writeFile(config(), text, 0600);

  // Without a terminal and without --yes nothing happens.
  auto refused = vorn({"auth", "logout", "--expire"}, "yes\n");
  EXPECT_EQ(refused.code, 5);
  EXPECT_EQ(refused.err,
            "vorn: Revoke this computer's token? Everything on this computer that uses it stops working. (add --yes "
            "to confirm non-interactively)\n");
  EXPECT_EQ(readFile(config()), text);
  fake.clearJournal();

  auto p = vorn({"auth", "logout", "--expire", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "logged out of profile default; this computer's token is revoked\n");
  auto j = fake.journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].method, "POST");
  EXPECT_EQ(j[0].path, "/v1/auth/whoami");
  EXPECT_EQ(j[1].method, "DELETE");
  EXPECT_EQ(j[1].path, fmt::format("/v1/auth/tokens/{}", fake.withState([](FakeControlPlane::State& s) {
    for (const auto& [id, t] : s.tokens)
      if (t.secret == "tok-ann") return id;
    return std::int64_t{-1};
  })));
  EXPECT_EQ(j[1].query, "self=1");
  EXPECT_EQ(readFile(config()),
            fmt::format("{{\n  \"api_base\": \"{}\",\n  \"download_base\": \"https://dl\",\n"
                        "  \"email\": \"ann@example.com\",\n  \"operator\": false\n}}\n",
                        url));
  // The token is gone at the service too.
  EXPECT_EQ(vorn({"--api", url, "--token", "tok-ann", "auth", "whoami"}).code, 3);
}

TEST_F(AuthE2E, LogoutExpireRefusesAnUnusableTokenId) {
  const std::string text = fmt::format(R"({{"api_base": "{}", "token": "tok-ann"}})", url);
  // (An id written as its decimal text, "42", is that id.)
  for (const char* id : {R"("7/../../x y")", "7.5", R"("4 2")", "0", "18446744073709551615"}) {
    SCOPED_TRACE(id);
    writeFile(config(), text, 0600);
    fake.clearJournal();
    fake.override({.method = "POST", .path = "/v1/auth/whoami", .status = 200,
                   .body = fmt::format(R"({{"token_id": {}}})", id)});
    auto p = vorn({"auth", "logout", "--expire", "--yes"});
    EXPECT_EQ(p.code, 1);
    EXPECT_THAT(p.err, testing::HasSubstr("not a whole number"));
    EXPECT_EQ(fake.journal().size(), 1u);  // whoami only: nothing revoked
    EXPECT_EQ(readFile(config()), text);
  }
}

TEST_F(AuthE2E, LogoutExpireNeedsTheTokenId) {
  const std::string text = fmt::format(R"({{"api_base": "{}", "token": "tok-ann"}})", url);
  writeFile(config(), text, 0600);
  fake.override({.method = "POST", .path = "/v1/auth/whoami", .status = 200, .body = R"({"email": "ann@example.com"})"});
  auto p = vorn({"auth", "logout", "--expire", "--yes"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err,
            "vorn: this server does not say which token is in use (token_id); revoke it by id with `vorn auth token "
            "revoke`\n");
  EXPECT_EQ(readFile(config()), text);
}

TEST_F(AuthE2E, LogoutPurgeRemovesTheFile) {
  writeFile(config(), fmt::format(R"({{"api_base": "{}", "token": "tok-ann"}})", url), 0600);
  auto p = vorn({"auth", "logout", "--purge"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "removed " + config() + "\n");
  EXPECT_FALSE(exists(config()));
  // Again: a missing file is no error.
  EXPECT_EQ(vorn({"auth", "logout", "--purge", "-o", "json"}).out, "{\n  \"ok\": true\n}\n");

  // --expire with --purge revokes first, then removes.
  writeFile(config(), fmt::format(R"({{"api_base": "{}", "token": "tok-ann"}})", url), 0600);
  fake.clearJournal();
  auto both = vorn({"auth", "logout", "--expire", "--purge", "-y"});
  ASSERT_EQ(both.code, 0) << both.err;
  EXPECT_EQ(both.out, "removed " + config() + "\n");
  EXPECT_FALSE(exists(config()));
  ASSERT_EQ(fake.journal().size(), 2u);
  EXPECT_EQ(fake.journal()[1].method, "DELETE");
}

TEST_F(AuthE2E, LogoutForgetsTheResolvedProfileOnly) {
  writeFile(config(),
            fmt::format(R"({{"api_base": "{0}", "token": "tok-ann",
                             "profiles": {{"lab": {{"api_base": "{0}", "token": "tok-ops", "email": "ops@example.com"}}}}}})",
                        url),
            0600);
  auto p = vorn({"auth", "logout", "--profile", "lab"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out,
            "logged out of profile lab (revoke the token with `vorn auth token revoke` if it should stop working "
            "everywhere)\n");
  auto saved = json::parse(readFile(config()));
  EXPECT_EQ(saved["token"], "tok-ann");
  EXPECT_FALSE(saved["profiles"]["lab"].contains("token"));
  EXPECT_EQ(saved["profiles"]["lab"]["email"], "ops@example.com");

  // A profile without a token is still saved, and the message printed.
  auto again = vorn({"auth", "logout", "--profile", "lab", "-o", "json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "{\n  \"ok\": true\n}\n");
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(AuthE2E, AuthGroupHelpAndStrayWords) {
  auto help = vorn({"auth"});
  EXPECT_EQ(help.code, 0);
  for (const char* sub : {"enroll", "enroll-code", "login", "logout", "whoami"})
    EXPECT_NE(help.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
  auto stray = vorn({"auth", "frobnicate"});
  EXPECT_EQ(stray.code, 2);
  EXPECT_NE(stray.err.find("unknown command \"frobnicate\" for \"vorn auth\""), std::string::npos) << stray.err;
}

}  // namespace
}  // namespace vorn::authtest
