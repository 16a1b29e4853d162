#include "cli/internal/text/credential.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::text {
namespace {

using nlohmann::json;

TEST(Credential, NamesByTheirParts) {
  for (const char* name :
       {"token", "tokens", "secret_key", "Secret_Key", "secretAccessKey", "SECRET-ACCESS-KEY", "aws_secret_access_key",
        "SESSION-TOKEN", "session_token", "accessToken", "accesstoken", "smb_password", "chap_password", "password",
        "passwords", "passwd", "passphrase", "client_secret", "secrets", "recovery_key", "private_key", "privateKey",
        "api_key", "APIKey", "x-api-key", "apikey", "secretkey", "encryption_key", "authorization", "Authorization",
        "cookie", "Set-Cookie", "cookies", "credentials", "env_file", "minio_setup_script"})
    EXPECT_TRUE(isCredential(name)) << name;
  for (const char* name :
       {"token_id", "tokenId", "tokens_used", "token_count", "token_source", "password_set_at", "passwordSetAt",
        "secret_arn", "access_key", "access_key_id", "pubkey", "public_key", "key", "keys", "key_type",
        "key_fingerprint", "wrapped_key", "monkey", "rotated_at", "name", "", "___", "authorization_url"})
    EXPECT_FALSE(isCredential(name)) << name;
}

TEST(Credential, LeftOutByStructureAtAnyDepth) {
  const json v = json::parse(R"({
    "id": 7, "name": "s1", "secret_key": "sk", "token_id": 3, "tokens_used": 12,
    "credentials": {"access_key_id": "AKIA1", "session_token": "st", "expires": 5},
    "tokens": ["a", "b"],
    "pin_token": 1234,
    "has_token": true, "password": null,
    "items": [{"token": "t1", "label": "ci"}, {"authorization": "Bearer x", "cookie": ["c1", ["c2"]]}],
    "records": {"tokens": [{"id": 1, "token": "t2"}, {"id": 2}]},
    "mixed": {"tokens": [{"id": 1}, "raw"]}
  })");
  EXPECT_EQ(withoutCredentials(v), json::parse(R"({
    "id": 7, "name": "s1", "token_id": 3, "tokens_used": 12,
    "credentials": {"access_key_id": "AKIA1", "expires": 5},
    "has_token": true, "password": null,
    "items": [{"label": "ci"}, {}],
    "records": {"tokens": [{"id": 1}, {"id": 2}]},
    "mixed": {}
  })"));
  EXPECT_TRUE(carriesCredentials(v));
  EXPECT_FALSE(carriesCredentials(withoutCredentials(v)));
  EXPECT_FALSE(carriesCredentials(json::parse(R"({"token_id": 1, "tokens": [{"id": 2}], "password": null})")));

  // What is shown on purpose stays, under any spelling of its name, at any depth.
  const std::set<std::string, std::less<>> shown = {credentialName("session-token")};
  EXPECT_EQ(withoutCredentials(v, shown)["credentials"]["session_token"], "st");
  EXPECT_FALSE(withoutCredentials(v, shown).contains("secret_key"));

  // Our own records keep their order.
  nlohmann::ordered_json o = {{"z", 1}, {"token", "t"}, {"a", 2}};
  EXPECT_EQ(withoutCredentials(o).dump(), R"({"z":1,"a":2})");
}

TEST(Credential, TextsOfABody) {
  const json body = json::parse(
      R"({"name": "s3", "access_key": "ak", "secret_key": "sk-1", "nested": {"session_token": "st-2"}, "pin_token": 99})");
  auto got = credentialTexts(body);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"99", "sk-1", "st-2"}));
}

TEST(Credential, SecretsReplacedWhole) {
  const std::vector<std::string> secrets = {"tok", "tok-ann-long", "", "x"};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"token tok-ann-long is revoked", "token (hidden) is revoked"},
      // A one-letter secret hides where it stands alone, not inside words.
      {"x is not readable: x", "(hidden) is not readable: (hidden)"},
      {"Bearer tok, key=tok-ann-long&x=1", "Bearer (hidden), key=(hidden)&(hidden)=1"},
      // The shorter secret begins the longer: no tail of the longer is left.
      {"tok-ann-long!tok", "(hidden)!(hidden)"},
      {"nothing here", "nothing here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hideSecrets(c.in, secrets), c.want) << c.in;
  // What stands for a secret is not searched again.
  const std::vector<std::string> hid = {"hid", "den"};
  EXPECT_EQ(hideSecrets("hid/den", hid), "(hidden)/(hidden)");
  EXPECT_EQ(hideSecrets("hidden", hid), "hidden");
  EXPECT_EQ(hideSecrets("a (hidden) b", std::vector<std::string>{}), "a (hidden) b");

  json detail = json::parse(R"({"msg": "bad tok-ann-long", "tok-ann-long": ["tok"], "n": 1})");
  hideSecretsIn(detail, secrets);
  EXPECT_EQ(detail, json::parse(R"j({"msg": "bad (hidden)", "(hidden)": ["(hidden)"], "n": 1})j"));
}

}  // namespace
}  // namespace vorn::text
