#include "cli/internal/api/redact.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <string>

#include "cli/internal/api/changes.hpp"
#include "cli/internal/api/client.hpp"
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

TEST(Redact, EveryMessageFromAnAnswerGoesThroughTheOneFilter) {
  FakeControlPlane fake;
  fake.addUser(kToken, "ann@example.com", false);
  ASSERT_TRUE(fake.start());
  auto c = New(Settings{.APIBase = fake.url(), .Token = kToken}, "test");
  ASSERT_TRUE(c);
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

TEST(Redact, TheFilterItself) {
  const std::vector<std::string> own = ownSecrets(json{{"password", "pw-1"}, {"name", "n"}}, "tok-1");
  EXPECT_EQ(own, (std::vector<std::string>{"pw-1", "tok-1"}));
  EXPECT_EQ(ownSecrets(std::nullopt, ""), std::vector<std::string>{});
  EXPECT_EQ(shownWords("pw-1 was quoted with tok-1", own), "(hidden) was quoted with (hidden)");
  EXPECT_EQ(shownPart(json{{"note", "pw-1"}, {"session_id", "x"}, {"backup_codes", 3}}, own),
            (json{{"note", "(hidden)"}, {"backup_codes", 3}}));
}

}  // namespace
}  // namespace vorn::api
