// What every output shows of the service's answers, as one table of cases,
// each shown whole or withheld: every case runs through every output form
// of vorn (a listing in table, plain and JSON form, the error line, an
// appliance's steps in table and JSON form) and through the agent's errors.
// A case's members are in every answer: a listing's, an error's detail, and
// beside the steps, whose notes and commands quote each of its texts.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/internal/agent/agent.hpp"
#include "tests/customer_e2e/fixture.hpp"

namespace vorn {
namespace {

// The invocation's own token, of a secret's shape, and base64 writes it.
constexpr const char* kToken = "tok-tbl-9f8e7d6c5b";
constexpr const char* kTokenBase64 = "dG9rLXRibC05ZjhlN2Q2YzVi";
constexpr const char* kTokenHex = "746f6b2d74626c2d39663865376436633562";
constexpr const char* kTokenHexUpper = "746F6B2D74626C2D39663865376436633562";

enum Site : unsigned { Listing = 1, ErrorLine = 2, Steps = 4, AgentError = 8, Everywhere = 15, Words = 11 };

struct Case {
  const char* what;
  json members;                       // in every answer
  std::vector<std::string> shown;     // in every output, whole
  std::vector<std::string> withheld;  // in none
  json error = nullptr;               // the error answer, when not {"detail": members}
  unsigned sites = Everywhere;
  std::string token = kToken;  // the invocation's own
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Shown whole: validation messages, labels, names, what describes a credential.
      {"a field's validation message", {{"note", "password: must be 12 characters or more"}},
       {"password: must be 12 characters or more"}, {},
       {{"detail", json::array({{{"loc", {"body", "password"}}, {"msg", "must be 12 characters or more"}}})}}},
      {"a secret key's validation message", {{"note", "secret_key: must be 40 characters"}},
       {"secret_key: must be 40 characters"}, {},
       {{"detail", json::array({{{"loc", {"body", "secret_key"}}, {"msg", "must be 40 characters"}}})}}},
      {"a detail that names a token", {{"note", "Token: expired, sign in again"}}, {"Token: expired, sign in again"}, {}},
      {"a detail object of fields' messages", {{"password", {"must be 12 characters or more"}}},
       {"must be 12 characters or more"}, {}, nullptr, ErrorLine | AgentError},
      {"a detail object of one-word messages", {{"password", {"required"}}, {"secret_key", {"invalid"}}},
       {"[\"required\"]", "[\"invalid\"]"}, {}, nullptr, ErrorLine | AgentError},
      {"a field's one message", {{"password", "must be 12 characters or more"}},
       {"{\"password\":\"must be 12 characters or more\"}"}, {}, nullptr, ErrorLine | AgentError},
      {"a field quoted in a detail text", {{"note", "invalid body: {\"password\": \"is required\"}"}},
       {"is required"}, {"(hidden)"},
       {{"detail", "invalid body: {\"password\": \"is required\"}"}}},
      {"a label and a name the user chose",
       {{"tokens", json::array({{{"id", 5}, {"label", "api_key=rotation-2026"}, {"name", "password=sesame-2026"},
                                 {"value", "vt_7a6b5c4d3e2f"}}})}},
       {"api_key=rotation-2026", "password=sesame-2026"}, {"vt_7a6b5c4d3e2f"}},
      {"the service's commands", {{"command", "PASSWORD=$(security find-generic-password -s vorn-docs -w)"},
                                  {"upload", "curl --token=/run/secrets/vorn-api https://api.example.com/v1/x"}},
       {"PASSWORD=$(security find-generic-password -s vorn-docs -w)", "--token=/run/secrets/vorn-api https://"}, {},
       nullptr, Steps},
      {"a plan beside a token record",
       {{"plan", "read and write access"},
        {"tokens", json::array({{{"id", 4}, {"label", "CI token: github"}, {"scopes", {"read", "write"}},
                                 {"prefix", "vt_9f8e"}, {"created_by", "ann@example.com"},
                                 {"last_used_ip", "203.0.113.9"}, {"value", "vt_9f8e7d6c5b4a"}}})}},
       {"read and write access", "CI token: github", "203.0.113.9", "ann@example.com", "vt_9f8e"},
       {"vt_9f8e7d6c5b4a"}},
      {"a token that is a word", {{"note", "for appliances of volumes that are gone for good"}},
       {"for appliances of volumes that are gone for good"}, {}, nullptr, Everywhere, "good"},
      // Withheld: the invocation's own secrets, however written.
      {"the invocation's token quoted", {{"note", fmt::format("token {} may not do this", kToken)}},
       {"may not do this"}, {kToken}},
      {"the invocation's token in base64", {{"note", fmt::format("sent {} twice", kTokenBase64)}}, {"twice"},
       {kTokenBase64}},
      {"the invocation's token in hexadecimal", {{"note", fmt::format("sent {} and {}", kTokenHex, kTokenHexUpper)}},
       {"sent (hidden) and (hidden)"}, {kTokenHex, kTokenHexUpper}},
      {"the invocation's token wrapped over two lines", {{"note", "token tok-tbl-9f8e\n7d6c5b is refused"}},
       {"is refused"}, {"tok-tbl-9f8e"}},
      {"the invocation's token URL-encoded in a parameter", {{"note", "next=%2Fv1%3Fx%3Dtok-tbl-9f8e7d6c5b%26p%3D1"}},
       {"%3Fx%3D(hidden)%26p%3D1"}, {kToken}},
      {"the invocation's token in a record of a list",
       {{"records", json::array({{{"id", 1}, {"note", "line1\ntok-tbl-9f8e7d6c5b"}},
                                 {{"id", 2}, {"note", "token tok-tbl-9f8e\n7d6c5b is refused"}}})}},
       {"is refused"}, {"tok-tbl-9f8e"}},
      {"the invocation's token of letters alone", {{"note", "token OwnLettersOnlyTokenValue is refused"}},
       {"is refused"}, {"OwnLettersOnlyTokenValue"}, nullptr, Everywhere, "OwnLettersOnlyTokenValue"},
      {"a field's message quoting the invocation's token", {{"token", kToken}}, {}, {kToken}},
      {"an authorization line quoting the token", {{"note", fmt::format("(Authorization: Bearer {})", kToken)}},
       {"(Authorization: Bearer (hidden))"}, {kToken, "(hidden)))"}},
      // Withheld by structure, the rest shown.
      {"a URL's password", {{"endpoint", "https://AKIAEXAMPLE:wJalrXUtnFEMI-K7MDENG@minio.example.com:9000"}},
       {"https://AKIAEXAMPLE:(hidden)@minio.example.com:9000"}, {"wJalrXUtnFEMI"}},
      {"a short URL password in words", {{"note", "cannot reach https://u:pw@h.example/ now"}},
       {"https://u:(hidden)@h.example/ now"}, {":pw@"}},
      {"an OpenPGP private key and an encrypted PEM key",
       {{"signing_identity", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGXkQ2IBCAC\n=x9Qz\n"
                             "-----END PGP PRIVATE KEY BLOCK-----"},
        {"host_identity", "kept -----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkqhkiG\n"
                          "-----END ENCRYPTED PRIVATE KEY----- kept"}},
       {"kept (hidden) kept"}, {"lQOYBGXkQ2IBCAC", "x9Qz", "MIIFHDBOBgkqhkiG", "PRIVATE KEY"}},
      {"a PuTTY key file",
       {{"host_identity", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: hub-key\nPublic-Lines: 2\n"
                          "AAAAC3NzaC1lZDI1NTE5\nAAAAIPub9f8e7d6c\nPrivate-Lines: 1\nAAAAIGx1c2VjcmV0a2V5\n"
                          "Private-MAC: 6f8e7d6c5b4a3f2e1d"}},
       {"PuTTY-User-Key-File-3: ssh-ed25519", "Comment: hub-key", "AAAAC3NzaC1lZDI1NTE5", "AAAAIPub9f8e7d6c"},
       {"AAAAIGx1c2VjcmV0a2V5", "Private-Lines", "Private-MAC", "6f8e7d6c5b4a3f2e1d"}},
      {"a PuTTY key file in a record of a list",
       {{"identities", json::array({{{"id", 1},
                                     {"material", "PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 1\nAAAAC3NzaC1lZDI1NTE5\n"
                                                  "Private-Lines: 1\nAAAAIGx1c2VjcmV0a2V5\nPrivate-MAC: 6f8e7d6c5b4a3f2e1d"}}})}},
       {"AAAAC3NzaC1lZDI1NTE5"}, {"AAAAIGx1c2VjcmV0a2V5", "Private-MAC", "6f8e7d6c5b4a3f2e1d"}},
      {"a PuTTY key file quoted as JSON text",
       {{"note", R"j(invalid body: {"k": "PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 1\nAAAAC3NzaC1lZDI1NTE5\n)j"
                 R"j(Private-Lines: 1\nAAAAIGx1c2VjcmV0a2V5\nPrivate-MAC: 6f8e7d6c5b4a3f2e1d", "o": "kept"})j"}},
       {"AAAAC3NzaC1lZDI1NTE5", "kept"}, {"AAAAIGx1c2VjcmV0a2V5", "Private-MAC", "6f8e7d6c5b4a3f2e1d"}},
      {"a PEM private key",
       {{"host_identity", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
                          "-----END OPENSSH PRIVATE KEY-----"}},
       {}, {"b3BlbnNzaC1rZXktdjEAAAAABG5vbmU", "BEGIN OPENSSH"}},
      {"a list of keys and a store's key",
       {{"keys", json::array({{{"id", 1}, {"value", "kv-4f3e2d1c9b"}}})},
        {"s3", {{"bucket", "media-bucket"}, {"key", "s3k-9a8b7c6d5e"}}}},
       {"media-bucket"}, {"kv-4f3e2d1c9b", "s3k-9a8b7c6d5e"}},
      {"members named for secret material", {{"password", "Tr0ub4dor-3x"}, {"smb_password2", "pw-2x9y8z7w"}}, {},
       {"Tr0ub4dor-3x", "pw-2x9y8z7w"}},
      // Guessed in words, never in the commands the service gives to run.
      {"assignments of a secret's shape",
       {{"note", "refused: api_key=sk_live_77aa99bb is revoked"}, {"hint", "api_key => sk_live_55cc44dd"}},
       {"api_key=(hidden) is revoked"}, {"sk_live_77aa99bb", "sk_live_55cc44dd"}, nullptr, Words},
      {"a basic credential on its own", {{"note", "sent Basic aHViOlRyMHViNGRvci0zeA== to the hub"}},
       {"sent Basic (hidden) to the hub"}, {"aHViOlRyMHViNGRvci0zeA"}, nullptr, Words},
      {"a credential's name before a quoted value",
       {{"note", "secret_key \"AbCd1234EfGh5678IjKl\" is not valid; password (hunter2hunter2) is weak"},
        {"hint", "the token (expired) and the password hunter2hunter2x is weak"}},
       {"password ((hidden)) is weak", "the token (expired) and the password hunter2hunter2x is weak"},
       {"AbCd1234EfGh5678IjKl", "(hunter2hunter2)"}, nullptr, Words},
      {"a token in a URL-encoded parameter", {{"note", "redirect=%2Fv1%2Fexports%3Ftoken%3Dq8Zr2LmN4pXv%26part%3D1"}},
       {"%3Ftoken%3D(hidden)%26part%3D1"}, {"q8Zr2LmN4pXv"}, nullptr, Words},
  };
  return table;
}

// Every text of `v`, at any depth.
void textsOf(const json& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_object() || v.is_array())
    for (const auto& e : v) textsOf(e, out);
}

class SecretsTable : public CustomerE2E {
 protected:
  void SetUp() override {
    CustomerE2E::SetUp();
    inProcess = true;
    for (const auto& c : cases())
      if (c.token != "tok-ann-5f1e") fake.addUser(c.token, c.token + "@example.com", false);
  }

  // One vorn run as the case's user, with `answer` given to `method path`.
  Proc run(const Case& c, std::vector<std::string> args, const std::string& path, int status, const json& answer) {
    fake.override({.method = "GET", .path = path, .status = status, .body = answer.dump(), .times = 10});
    extraEnv = {"VORN_TOKEN=" + c.token};
    Proc p = vorn(args, false);
    fake.clearOverrides();
    return p;
  }

  // The agent's error for a call whose answer is `answer`.
  std::string agentError(const Case& c, int status, const json& answer) {
    agent::Options o;
    o.APIBase = fake.url();
    agent::Agent ag{o};
    auto client = api::New(api::Settings{.APIBase = fake.url(), .Token = c.token}, "vorn-agent/test");
    EXPECT_TRUE(client);
    auto s = std::make_shared<agent::Session>();
    s->Token = c.token;
    s->APIBase = fake.url();
    s->client = std::make_shared<api::Client>(std::move(*client));
    ag.replaceSession(s);
    fake.override({.method = "GET", .path = "/v1/volumes", .status = status, .body = answer.dump(), .times = 10});
    agent::Request req;
    req.JSONRPC = "2.0";
    req.ID = 1;
    req.Method = "volumes.list";
    sys::Context ctx;
    agent::Response resp = ag.Handle(ctx, nullptr, req);
    fake.clearOverrides();
    return resp.Error ? resp.Error->Message : "(no error)";
  }

  static void judge(const Case& c, const std::string& where, const std::string& out) {
    for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << where << " does not show " << s << ":\n" << out;
    for (const auto& w : c.withheld) EXPECT_EQ(out.find(w), std::string::npos) << where << " shows " << w << ":\n" << out;
  }
};

TEST_F(SecretsTable, EveryFormOfBothClientsShowsWholeOrWithholds) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    json listing = {{"email", "ann@example.com"}};
    listing.update(c.members);
    const json error = c.error.is_null() ? json{{"detail", c.members}} : c.error;
    std::vector<std::string> said;
    textsOf(c.members, said);
    json steps = c.members;
    steps["steps"] = json::array({{{"title", "clear the leftovers"}, {"notes", said}, {"commands", said}}});
    for (const char* form : {"table", "plain", "json"}) {
      if (c.sites & Listing) {
        Proc p = run(c, {"account", "show", "-o", form}, "/v1/account", 200, listing);
        EXPECT_EQ(p.code, 0) << p.err;
        judge(c, fmt::format("account show -o {}", form), p.out + p.err);
      }
      if (c.sites & ErrorLine) {
        Proc p = run(c, {"account", "show", "-o", form}, "/v1/account", 409, error);
        EXPECT_EQ(p.code, 1) << p.err;
        EXPECT_TRUE(p.out.empty()) << p.out;
        judge(c, fmt::format("the error line of -o {}", form), p.err);
      }
      if (c.sites & Steps) {
        Proc p = run(c, {"appliance", "cleanup", "--names", "backups", "--os", "linux", "-o", form}, "/v1/cleanup",
                     200, steps);
        EXPECT_EQ(p.code, 0) << p.err;
        judge(c, fmt::format("appliance cleanup -o {}", form), p.out + p.err);
      }
    }
    if (c.sites & AgentError) judge(c, "the agent's error", agentError(c, 409, error));
  }
}

// A notice quoting an answer shows none of the values the answer withholds,
// as its JSON form does not: one rule whatever the form.
TEST_F(SecretsTable, ANoticeWithholdsWhatItsAnswerWithholds) {
  const json reply = {{"volume", "backups"}, {"enabled", true}, {"secret_key", "AbCd1234EfGh5678IjKl"},
                      {"applies", "stored AbCd1234EfGh5678IjKl for the next mount; password \"hunter2hunter2\" set"}};
  for (const char* form : {"table", "plain", "json"}) {
    SCOPED_TRACE(form);
    fake.override({.method = "PUT", .path = vol("/reclaim"), .status = 200, .body = reply.dump()});
    extraEnv = {"VORN_TOKEN=tok-ann-5f1e"};
    Proc p = vorn({"volume", "reclaim", "backups", "--on", "-o", form}, false);
    fake.clearOverrides();
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ((p.out + p.err).find("AbCd1234EfGh5678IjKl"), std::string::npos) << p.out;
    EXPECT_EQ((p.out + p.err).find("hunter2hunter2"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("for the next mount; password "), std::string::npos) << p.out;
  }
}

// A command that exists to show a secret shows it whole in every form: the
// export's link, whatever its query carries.
TEST_F(SecretsTable, TheExportsLinkIsShownWhole) {
  for (const std::string link :
       {"https://api.example.com/dl/7f3a9c?token=q8Zr2LmN4pXv",
        "https://s3.example.com/b/o?X-Amz-Credential=AKIAEXAMPLE%2F20261217&X-Amz-Signature=9f8e7d6c5b4a3f2e1d"}) {
    SCOPED_TRACE(link);
    const json job = {{"state", "ready"}, {"volume", "backups"}, {"scheme", "none"}, {"link", link},
                      {"next", "vorn export download " + link + " --to ~/vorn-copy"}, {"expires_at", "2026-12-19"}};
    for (const char* form : {"table", "plain", "json"}) {
      const Case c{"a link", json::object(), {}, {}, nullptr, Everywhere, "tok-ann-5f1e"};  // backups is Ann's
      Proc p = run(c, {"volume", "export", "backups", "--status", "-o", form}, vol("/export"), 200, job);
      ASSERT_EQ(p.code, 0) << p.err;
      EXPECT_NE(p.out.find("link"), std::string::npos) << p.out;
      EXPECT_NE(p.out.find(link), std::string::npos) << form << ":\n" << p.out;
      EXPECT_NE(p.out.find("vorn export download " + link), std::string::npos) << form << ":\n" << p.out;
    }
  }
}

}  // namespace
}  // namespace vorn
