#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <fmt/format.h>
#include <string>

#include "cli/internal/api/changes.hpp"
#include "cli/internal/api/client.hpp"
#include "cli/internal/text/credential.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::api {
namespace {

using fakes::FakeControlPlane;
using json = nlohmann::json;
using Override = FakeControlPlane::Override;

constexpr const char* kToken = "tok-customer-9f8e7d";

// Every message built from a service's answer, over HTTP, for one shape of
// the service's words: an error answer's detail and a refusal's words (both
// what the agent passes on as its error message) and the texts quoting them.
struct Site {
  const char* name;
  int status;  // the answer's
  std::function<std::string(const sys::Error&)> message;
};
const Site kSites[] = {
    {"an error answer's detail", 409, [](const sys::Error& e) { return e.as<Error>() ? e.as<Error>()->Detail : "?"; }},
    {"an error answer's text", 409, [](const sys::Error& e) { return e.text(); }},
    {"a refusal's words", 200,
     [](const sys::Error& e) { return e.as<RefusedError>() ? e.as<RefusedError>()->Said : "?"; }},
    {"a refusal's text", 200, [](const sys::Error& e) { return e.text(); }},
};

// A client of the fake service, signed in as a customer.
class AnswerMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addUser(kToken, "ann@example.com", false);
    ASSERT_TRUE(fake.start());
    auto made = New(Settings{.APIBase = fake.url(), .Token = kToken}, "test");
    ASSERT_TRUE(made);
    c.emplace(std::move(*made));
  }
  FakeControlPlane fake;
  std::optional<Client> c;
};

TEST_F(AnswerMessages, EveryMessageFromAnAnswerGoesThroughTheOneFilter) {
  // The request carries a secret of its own.
  const json sent = {{"name", "docs"}, {"smb_password", "Hunter2-Sesame"}};

  struct Case {
    const char* name;
    json said;                         // the service's words: "detail" of an error, "error" of a refusal
    std::vector<std::string> withheld; // never in the message
    std::vector<std::string> shown;    // in it
  };
  const Case cases[] = {
      {"the request's secret and token quoted", fmt::format("Hunter2-Sesame and {} are refused", kToken),
       {"Hunter2-Sesame", kToken}, {"(hidden) and (hidden) are refused"}},
      {"session ids and a password", {{"session_id", "s-1"}, {"sessionId", "s-2"}, {"sid", "s-3"}, {"pwd", "s-4"}},
       {"s-1", "s-2", "s-3", "s-4"}, {}},
      {"recovery and backup codes, deep", {{"account", {{"recovery_code", "rc-1"}, {"backup_codes", json::array({"rc-2"})}}}},
       {"rc-1", "rc-2"}, {"account"}},
      // (Quoted in a refusal's text, so only the names and values are looked for.)
      {"a count", {{"code", "weak"}, {"secret_questions", 0}}, {}, {"secret_questions", ":0"}},
      {"a rule", {{"password_policy", "12 or more"}}, {}, {"12 or more"}},
      {"a flag", {{"appliance", {{"password_protected", true}}}}, {}, {"password_protected", ":true"}},
      // A record's secret, numbered and prefixed credentials, a link's token.
      {"a record's secret", {{"token", {{"value", "vt-deep-1"}, {"id", 4}}}, {"tokens", json::array({{{"value", "vt-deep-2"}}})}},
       {"vt-deep-1", "vt-deep-2"}, {"token", ":4"}},
      {"a recovery key one level down", {{"recovery", {{"key", "RK-DEEP"}}}}, {"RK-DEEP"}, {"recovery"}},
      {"numbered and prefixed", {{"password2", "pw-two"}, {"token0", "tk-zero"}, {"signing_key", "sk-sign"},
                                 {"hmac_key", "hk-1"}, {"psk", "psk-1"}, {"passcode", "pc-1"}, {"pin", 4321}, {"otp", "otp-1"}},
       {"pw-two", "tk-zero", "sk-sign", "hk-1", "psk-1", "pc-1", "otp-1"}, {}},
      // A number named like a credential is a setting: shown.
      {"settings", {{"session_timeout", 30}, {"pin_digits", 6}, {"otp_enabled", true}}, {}, {"session_timeout", ":30", "pin_digits"}},
      {"basic authentication and a link", {{"auth", "u:secret"}, {"url", "https://h.example/x?token=tk-url-8c1f2e9a"}},
       {"u:secret", "tk-url-8c1f2e9a"}, {"https://h.example/x?token=(hidden)"}},
      // A credential's value inside a record is never taken for a message:
      // a passphrase looks like one.
      {"words under a credential's name", {{"share", {{"password", "correct horse battery staple"}}}}, {"correct horse"}, {}},
      // A field's message or messages, as a validation answer gives them, are
      // words, one text or a list alike; what the request sent is hidden in
      // them too.
      {"a field's messages", {{"token", json::array({"expired, sign in again"})}}, {}, {"expired, sign in again"}},
      {"a field's message", {{"password", "must be 12 characters or more"}}, {}, {"must be 12 characters or more"}},
      {"a field's message quoting the request's secret", {{"smb_password", "Hunter2-Sesame is taken"}},
       {"Hunter2-Sesame"}, {"(hidden) is taken"}},
      {"a field's secret", {{"password", "Tr0ub4dor&3"}}, {"Tr0ub4dor&3"}, {}},
      // Records and lists named like credentials, and assignments in words.
      {"a list of credential records", {{"credentials", json::array({{{"id", 1}, {"pass", "pw-rec"}, {"user", "usr-rec"}}})}},
       {"pw-rec"}, {"credentials", "usr-rec"}},
      {"basic authentication in a record", {{"auth", {{"basic", "usr:pw-basic"}}}}, {"pw-basic"}, {"auth"}},
      {"an assignment in words", "refused: api_key=sk_live_77aa is not allowed", {"sk_live_77aa"}, {"api_key=(hidden)"}},
      {"the request's secret encoded", "bad key Hunter2-Sesame%21 and SHVudGVyMi1TZXNhbWU=", {"SHVudGVyMi1TZXNhbWU", "Sesame%21"}, {}},
  };
  for (const Site& site : kSites) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(site.name) + ": " + k.name);
      const json answer = site.status >= 400 ? json{{"detail", k.said}} : json{{"ok", false}, {"error", k.said}};
      fake.override(Override::raw(site.status, answer.dump(), "application/json"));
      auto r = c->Post("/v1/volumes", sent);
      ASSERT_FALSE(r);
      const std::string m = site.message(r.error());
      for (const auto& w : k.withheld) EXPECT_EQ(m.find(w), std::string::npos) << m;
      for (const auto& s : k.shown) EXPECT_NE(m.find(s), std::string::npos) << m;
    }
  }
}

// What the answer holds under a credential's name is hidden where its own
// words quote it, in an error's detail and in a refusal's words alike.
TEST_F(AnswerMessages, TheAnswersOwnSecretsInItsWords) {
  const std::string words = "refused: the store's credentials password=Tr0ub4dor&3 are rotating";
  for (const Site& site : kSites) {
    SCOPED_TRACE(site.name);
    const json answer = site.status >= 400 ? json{{"detail", words}, {"password", "Tr0ub4dor&3"}}
                                           : json{{"deleted", false}, {"error", words}, {"password", "Tr0ub4dor&3"}};
    fake.override(Override::raw(site.status, answer.dump(), "application/json"));
    auto r = c->Delete("/v1/volumes/7");
    ASSERT_FALSE(r);
    const std::string m = site.message(r.error());
    EXPECT_EQ(m.find("Tr0ub4dor"), std::string::npos) << m;
    EXPECT_NE(m.find("password=(hidden) are rotating"), std::string::npos) << m;
  }
}

TEST(AnswerFilter, TheFilterItself) {
  const std::vector<std::string> own = text::credentialTexts(json{{"password", "pw-1a2b3c"}, {"name", "n"}});
  EXPECT_EQ(own, (std::vector<std::string>{"pw-1a2b3c"}));
  const text::Secrets secrets({}, {"pw-1a2b3c", "tok-1a2b3c4d"});
  EXPECT_EQ(secrets.words("pw-1a2b3c was quoted with tok-1a2b3c4d"), "(hidden) was quoted with (hidden)");
  EXPECT_EQ(secrets.value(json{{"note", "pw-1a2b3c"}, {"session_id", "x"}, {"backup_codes", 3}}),
            (json{{"note", "(hidden)"}, {"backup_codes", 3}}));
}

}  // namespace
}  // namespace vorn::api
