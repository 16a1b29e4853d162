#include "cli/internal/text/credential.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vorn::text {
namespace {

using nlohmann::json;

TEST(Credential, NamesByTheirParts) {
  using enum CredentialName;
  struct Case {
    const char* name;
    CredentialName want;
  } cases[] = {
      // A credential in the last part, in any spelling.
      {"token", One}, {"secret_key", One}, {"Secret_Key", One}, {"secretAccessKey", One},
      {"SECRET-ACCESS-KEY", One}, {"aws_secret_access_key", One}, {"SESSION-TOKEN", One}, {"session_token", One},
      {"accessToken", One}, {"accesstoken", One}, {"smb_password", One}, {"chap_password", One}, {"password", One},
      {"passwd", One}, {"passphrase", One}, {"client_secret", One}, {"recovery_key", One}, {"private_key", One},
      {"privateKey", One}, {"api_key", One}, {"APIKey", One}, {"x-api-key", One}, {"apikey", One},
      {"secretkey", One}, {"encryption_key", One}, {"authorization", One}, {"Authorization", One}, {"cookie", One},
      {"Set-Cookie", One}, {"env_file", One}, {"minio_setup_script", One}, {"id_token", One},
      // ... or in any other part: what follows does not describe it.
      {"tokenValue", One}, {"token_value", One}, {"secret_value", One}, {"private_key_pem", One},
      {"secretAccessKeyValue", One}, {"password_hash", One},
      // Words that are one only as they stand.
      {"bearer", One}, {"jwt", One}, {"session", One}, {"bearer_format", One}, {"possession", None},
      {"obsession_level", None}, {"sid", One}, {"SID", One}, {"sessionid", One}, {"pwd", One}, {"db_pwd", One},
      // A session's id signs the session in; recovery and backup codes stand in for a password.
      {"session_id", One}, {"sessionId", One}, {"SessionID", One}, {"session_ids", Many}, {"recovery_code", One},
      {"recoveryCode", One}, {"recovery_codes", Many}, {"backup_codes", Many}, {"backupCodes", Many},
      {"backupcodes", Many}, {"mfa_backup_code", One},
      // Plural: its texts are credentials, its number counts them.
      {"tokens", Many}, {"passwords", Many}, {"secrets", Many}, {"cookies", Many}, {"credentials", Many},
      {"api_tokens", Many}, {"api_keys", Many}, {"limits.tokens", Many}, {"sessions", Many},
      // What describes a credential holds none.
      {"token_id", None}, {"tokenId", None}, {"token_type", None}, {"tokens_used", None}, {"token_count", None},
      {"secret_count", None}, {"token_source", None}, {"password_set_at", None}, {"passwordSetAt", None},
      {"token_expires_at", None}, {"session_id_type", None}, {"session_count", None}, {"api_key_id", None}, {"secret_arn", None},
      {"authorization_url", None}, {"private_key_file", None}, {"token_path", None}, {"has_password", None}, {"hasPassword", None}, {"is_secret", None},
      {"max_tokens", None}, {"num_sessions", None}, {"user_has_token", None}, {"secret_questions", None},
      {"password_policy", None}, {"passwordPolicy", None}, {"password_rules", None}, {"password_protected", None},
      {"backup_codes_count", None}, {"recovery_code_used", None},
      // A code or an id of something else.
      {"code", None}, {"country_code", None}, {"exit_code", None}, {"backup_id", None}, {"id", None},
      // No credential at all.
      {"access_key", None}, {"access_key_id", None}, {"pubkey", None}, {"public_key", None}, {"key", None},
      {"keys", None}, {"key_type", None}, {"key_fingerprint", None}, {"wrapped_key", None}, {"monkey", None},
      {"rotated_at", None}, {"name", None}, {"", None}, {"___", None}, {"tokenizer", None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentialIn(c.name), c.want) << c.name;
    EXPECT_EQ(isCredential(c.name), c.want != None) << c.name;
  }
}

TEST(Credential, WithheldByNameAndValue) {
  struct Case {
    const char* name;
    json value;
    bool withheld;
  } cases[] = {
      {"token", "t1", true},
      {"token", 1234, false},  // a number is a setting or a count, never the credential
      {"token", true, false},
      {"token", nullptr, false},
      {"token", json::object(), false},
      {"tokens", 3, false},  // a count
      {"secrets", 0, false},
      {"api_tokens", 2.0, false},
      {"tokens", "3", true},  // a text is never a count
      {"tokens", json::array({"a", "b"}), true},
      {"tokens", json::array({1, 2}), false},
      {"session_timeout", 30, false},
      {"session_timeout", "30m", false},
      {"token_lifetime_days", 90, false},
      {"pin_digits", 6, false},
      {"otp_enabled", true, false},
      {"pin", 1234, false},
      {"tokens", json::array({json::object(), json::array({"deep"})}), true},
      {"tokens", json::array({json{{"id", 1}}}), false},
      {"token_id", "41", false},
      {"has_password", true, false},
      {"has_password", "yes", false},
      {"session_id", "s-1", true},
      {"backup_codes", json::array({"1111-2222", "3333-4444"}), true},
      {"backup_codes", 8, false},  // how many are left
      {"secret_questions", 0, false},
      {"password_policy", "at least 12 characters", false},
      {"password_protected", true, false},
      {"name", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withholds(c.name, c.value), c.withheld) << c.name << " " << c.value.dump();
    EXPECT_EQ(withholds(c.name, nlohmann::ordered_json(c.value)), c.withheld) << c.name;
    // The structure's rule is this one.
    const json v = {{c.name, c.value}};
    EXPECT_EQ(carriesCredentials(v), c.withheld) << c.name << " " << c.value.dump();
    EXPECT_EQ(withoutCredentials(v).contains(c.name), !c.withheld) << c.name << " " << c.value.dump();
  }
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
    "pin_token": 1234,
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

// Each row both ways: the member at `path` of `v` is withheld, or shown,
// by the structure's rule, in JSON and in a record's own order alike.
TEST(Credential, RecordsNumberedNamesAndLinks) {
  struct Case {
    const char* what;
    json v;
    std::vector<std::string> withheld;  // JSON pointers left out
    std::vector<std::string> shown;     // JSON pointers kept
  } cases[] = {
      // A record named like a credential: its generic member is the secret,
      // its ids, labels, dates and counts stay.
      {"token.value", {{"token", {{"value", "vt_1"}, {"id", 4}, {"label", "ci"}, {"created_at", "2026-01-01"}}}},
       {"/token/value"}, {"/token/id", "/token/label", "/token/created_at"}},
      {"secret.value", {{"secret", {{"value", "s-1"}, {"name", "db"}}}}, {"/secret/value"}, {"/secret/name"}},
      {"recovery.key", {{"recovery", {{"key", "RK-1"}, {"email", "a@b.c"}}}}, {"/recovery/key"}, {"/recovery/email"}},
      {"secret.data", {{"secret", {{"data", "kd"}, {"scheme", "xchacha"}}}}, {"/secret/data"}, {"/secret/scheme"}},
      {"tokens[].value", {{"tokens", json::array({{{"id", 1}, {"label", "ci"}, {"value", "vt_2"}, {"uses", 3}}})}},
       {"/tokens/0/value"}, {"/tokens/0/id", "/tokens/0/label", "/tokens/0/uses"}},
      {"credentials[].pass", {{"credentials", json::array({{{"user", "u"}, {"pass", "p-1"}}})}},
       {"/credentials/0/pass"}, {"/credentials/0/user"}},
      {"a number as the value", {{"pin", {{"value", 1234}}}}, {}, {"/pin/value"}},
      // A holder's name elsewhere is no secret; a key is key material
      // wherever it stands, and a list of keys a credential's list.
      {"a plain record", {{"limits", {{"value", 5}, {"key", "k"}}}, {"key", "k2"}, {"value", "v"}}, {"/limits/key", "/key"},
       {"/limits/value", "/value"}},
      {"an s3 record's key", {{"s3", {{"key", "AKIAEXAMPLE"}, {"bucket", "b"}}}}, {"/s3/key"}, {"/s3/bucket"}},
      {"a key list's value", {{"keys", json::array({{{"value", "kv-1"}, {"id", 2}}})}}, {"/keys/0/value"}, {"/keys/0/id"}},
      // A numbered credential, or one with a known prefix.
      {"password2", {{"password2", "pw-2"}, {"password2_set_at", "2026-01-01"}}, {"/password2"}, {"/password2_set_at"}},
      {"token0", {{"token0", "t-0"}, {"Token1", "t-1"}}, {"/token0", "/Token1"}, {}},
      {"signing and hmac keys", {{"signing_key", "sk"}, {"hmac_key", "hk"}, {"signingKey", "sk2"}, {"hmackey", "hk2"}},
       {"/signing_key", "/hmac_key", "/signingKey", "/hmackey"}, {}},
      {"psk, passcode, pin, otp", {{"psk", "x1"}, {"passcode", "x2"}, {"pin", 1234}, {"otp", "123456"}},
       {"/psk", "/passcode", "/otp"}, {"/pin"}},
      {"what describes them", {{"pin_length", 4}, {"otp_enabled", true}, {"auth_method", "password"}, {"spin", "x"},
                               {"pinned", "y"}, {"signing_key_id", "k1"}},
       {}, {"/pin_length", "/otp_enabled", "/auth_method", "/spin", "/pinned", "/signing_key_id"}},
      {"basic authentication", {{"auth", "u:secret"}}, {"/auth"}, {}},
      // A link is no member named for secret material: its words are judged
      // as words (a token of a secret's shape in its query).
      {"a link with a token", {{"url", "https://h.example/x?part=1&token=abc"}, {"links", json::array({"https://h/y?api_key=k"})}},
       {}, {"/url", "/links"}},
      {"a link without one", {{"url", "https://h.example/x?code=ok&part=1"}, {"page", "https://h/token=x"}}, {},
       {"/url", "/page"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json out = withoutCredentials(c.v);
    for (const auto& p : c.withheld) EXPECT_FALSE(out.contains(json::json_pointer(p))) << p << " " << out.dump();
    for (const auto& p : c.shown) EXPECT_TRUE(out.contains(json::json_pointer(p))) << p << " " << out.dump();
    EXPECT_EQ(carriesCredentials(c.v), !c.withheld.empty());
    const auto ordered = withoutCredentials(nlohmann::ordered_json(c.v));
    EXPECT_EQ(json(ordered), out);
    // Its texts are the secrets a body carries.
    for (const auto& p : c.withheld) {
      const json& hidden = c.v.at(json::json_pointer(p));
      const std::string t = hidden.is_string() ? hidden.get<std::string>() : hidden.dump();
      if (!hidden.is_array()) {
        auto got = credentialTexts(c.v);
        EXPECT_NE(std::find(got.begin(), got.end(), t), got.end()) << t;
      }
    }
  }
  // A record's secret is shown with the record a command shows on purpose.
  const std::set<std::string, std::less<>> shown = {credentialName("token")};
  EXPECT_EQ(withoutCredentials(json{{"token", {{"value", "vt_1"}}}}, shown), (json{{"token", {{"value", "vt_1"}}}}));
}

// Inside a record or list named like a credential, at any depth, only the
// members that hold the secret are withheld; what describes it is shown. A
// credential's value is never taken for an error's message, however much it
// looks like words.
TEST(Credential, CredentialRecordsWithholdOnlyTheirSecret) {
  struct Case {
    const char* what;
    json v;
    std::vector<std::string> withheld;
    std::vector<std::string> shown;
  } cases[] = {
      {"a list of credentials", json::parse(R"({"credentials": [{"pass": "p-1", "user": "u", "id": 1, "created_at": "x"}]})"),
       {"/credentials/0/pass"}, {"/credentials/0/user", "/credentials/0/id", "/credentials/0/created_at"}},
      {"basic authentication", json::parse(R"({"auth": {"basic": "u:p", "method": "basic", "scheme": "Basic"}})"),
       {"/auth/basic"}, {"/auth/method", "/auth/scheme"}},
      {"deeper inside", json::parse(R"({"auth": {"basic": {"user": "u", "pass": "p", "provider": "ldap"}}})"),
       {"/auth/basic/pass"}, {"/auth/basic/user", "/auth/basic/provider"}},
      {"a token listing's columns", json::parse(R"({"tokens": [{"id": 4, "label": "ci", "user_email": "a@b.c",
          "tenant_name": "acme", "state": "active", "expires_at": "x", "created_at": "y", "last_used_at": "z",
          "revoked_at": null, "scopes": ["read", "write"], "hint": "vt_ab", "uses": 3, "prefix": "vt_ab",
          "created_by": "ann@example.com", "last_used_ip": "203.0.113.9", "name": "CI token: github",
          "hash": "sha256:9f8e7d6c", "value": "vt_abcdef123"}]})"),
       {"/tokens/0/hash", "/tokens/0/value"},
       {"/tokens/0/id", "/tokens/0/label", "/tokens/0/user_email", "/tokens/0/tenant_name", "/tokens/0/state",
        "/tokens/0/expires_at", "/tokens/0/created_at", "/tokens/0/last_used_at", "/tokens/0/revoked_at",
        "/tokens/0/uses", "/tokens/0/scopes", "/tokens/0/hint", "/tokens/0/prefix", "/tokens/0/created_by",
        "/tokens/0/last_used_ip", "/tokens/0/name"}},
      {"a passphrase is no message", json::parse(R"({"password": "correct horse battery staple",
          "errors": {"password": ["must be 12 characters or more"]}, "detail": [{"loc": ["body", "password"], "msg": "too short"}]})"),
       {"/password", "/errors/password"}, {"/detail/0/msg", "/detail/0/loc"}},
      {"settings named like credentials", json::parse(R"({"session_timeout": 30, "token_lifetime_days": 90,
          "pin_digits": 6, "otp_enabled": true, "tokens": 2, "session_timeout_text": "30m"})"),
       {}, {"/session_timeout", "/token_lifetime_days", "/pin_digits", "/otp_enabled", "/tokens", "/session_timeout_text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json out = withoutCredentials(c.v);
    for (const auto& p : c.withheld) EXPECT_FALSE(out.contains(json::json_pointer(p))) << p << " " << out.dump();
    for (const auto& p : c.shown) EXPECT_TRUE(out.contains(json::json_pointer(p))) << p << " " << out.dump();
    EXPECT_EQ(json(withoutCredentials(nlohmann::ordered_json(c.v))), out);
  }
  // A list held by a member, printed on its own, is judged under its name.
  const json list = json::parse(R"([{"id": 1, "label": "ci", "value": "vt_9"}])");
  EXPECT_EQ(withoutCredentials(list, {}, "tokens"), json::parse(R"([{"id": 1, "label": "ci"}])"));
  EXPECT_EQ(withoutCredentials(list), list);
  EXPECT_TRUE(carriesCredentials(list, {}, "tokens"));
  // A record shown on purpose is shown whole.
  EXPECT_EQ(withoutCredentials(list, {credentialName("tokens")}, "tokens"), list);
}

// Words withhold the value of every credential assignment.
TEST(Credential, AssignmentsInWords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"refused: api_key=sk_live_123 is not allowed", "refused: api_key=(hidden) is not allowed"},
      {"bad password: hunter22", "bad password: (hidden)"},
      {"GET /x?token=abc12345xyz&page=2", "GET /x?token=(hidden)&page=2"},
      {R"j(body {"secret": "s3cr3t-v4lue", "name": "n"})j", R"j(body {"secret": "(hidden)", "name": "n"})j"},
      {"next=%2Fv1%2Fx%3Ftoken%3Dabc12345xyz%26page%3D2", "next=%2Fv1%2Fx%3Ftoken%3D(hidden)%26page%3D2"},
      {"sent Basic dXNlcjpwYXNzd29yZA== twice", "sent Basic (hidden) twice"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic (hidden)"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: Bearer (hidden)"},
      {"SMB_PASSWORD=pw1x2y3z;next", "SMB_PASSWORD=(hidden);next"},
      {"api_key => sk_live_77aa99 set", "api_key => (hidden) set"},
      {"curl -H 'Bearer abc.def.ghi'", "curl -H 'Bearer (hidden)'"},
      // A value without a secret's shape is words.
      {"token='a b c' expired.", "token='a b c' expired."},
      {"GET /x?token=abc&page=2", "GET /x?token=abc&page=2"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer abc.def"},
      // A count, a description, or no assignment at all.
      {"tokens: 3 left", "tokens: 3 left"},
      {"token_id=41 revoked", "token_id=41 revoked"},
      {"the token expired", "the token expired"},
      {"password:", "password:"},
      {"auth: not logged in", "auth: not logged in"},
      {"quillard ALL=(ALL) NOPASSWD:ALL", "quillard ALL=(ALL) NOPASSWD:ALL"},
      {"session: expired, auth=abc12345", "session: expired, auth=(hidden)"},
      {"mytoken=(hidden)", "mytoken=(hidden)"},
      // A message quoted as JSON writes a member is words; what describes
      // an object is never read as an assignment.
      {R"j(invalid body: {"password": "is required"})j", R"j(invalid body: {"password": "is required"})j"},
      {R"j(body {"secret": "s 1", "name": "n"})j", R"j(body {"secret": "s 1", "name": "n"})j"},
      {R"j([{"label":"api_key=rotation-2026","note":"api_key=rotation-2026"}])j",
       R"j([{"label":"api_key=rotation-2026","note":"api_key=(hidden)"}])j"},
      {"Basic authentication is off; Basic plan", "Basic authentication is off; Basic plan"},
      // A scheme word hides only a credential that follows it: a basic
      // credential after "Basic", never a plan's or a product's name.
      {"your plan: Basic Storage-2TB", "your plan: Basic Storage-2TB"},
      {"upgrade to Bearer Pro-Annual now", "upgrade to Bearer Pro-Annual now"},
      {"curl -H 'Bearer tok-9f8e7d6c5b'", "curl -H 'Bearer (hidden)'"},
      // Under a credential's name a value is a message only when it is a
      // sentence: one word of 16 letters or more, and words that are no
      // prose, are withheld.
      {"secret_key: AbCdEfGhIjKlMnOpQrStUvWx is not valid", "secret_key: (hidden) is not valid"},
      {R"j({"passphrase": "correct horse batteryQ staple"})j", R"j({"passphrase": "(hidden)"})j"},
      {R"j({"password": "must be 12 characters or more"})j", R"j({"password": "must be 12 characters or more"})j"},
      {"password: required", "password: required"},
      // A credential's name, blanks and a quoted value: the value withheld
      // where it is one word of a credential's shape, in any quotes, also
      // as a JSON text escapes them; prose in quotes and unquoted words stay.
      {R"j(secret_key "AbCdEfGhIjKlMnOpQrStUvWx" is not valid)j", R"j(secret_key "(hidden)" is not valid)j"},
      {"secret_key 'AbCd1234EfGh5678' is not valid", "secret_key '(hidden)' is not valid"},
      {R"j(password "hunter2hunter2" is too weak)j", R"j(password "(hidden)" is too weak)j"},
      {R"j(token "abc12345xyz" expired)j", R"j(token "(hidden)" expired)j"},
      {"password (hunter2hunter2) is weak", "password ((hidden)) is weak"},
      {R"j(detail: "secret_key \"AbCd1234EfGh5678IjKl\" ok")j", R"j(detail: "secret_key \"(hidden)\" ok")j"},
      {"docker rm: api_token  \"tk-9f8e7d6c5b\" refused", "docker rm: api_token  \"(hidden)\" refused"},
      {R"j(password "must" be longer)j", R"j(password "must" be longer)j"},
      {R"j(the token "expired")j", R"j(the token "expired")j"},
      {R"j(password "required" here)j", R"j(password "required" here)j"},
      {R"j(password "is too weak: hunter2hunter2")j", R"j(password "is too weak: hunter2hunter2")j"},
      {"the password hunter2hunter2 is weak", "the password hunter2hunter2 is weak"},
      {R"j(token_id "abc12345xyz" revoked)j", R"j(token_id "abc12345xyz" revoked)j"},
      {R"j(password"hunter2hunter2" is weak)j", R"j(password"hunter2hunter2" is weak)j"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutAssignments(c.in), c.want) << c.in;
  // The rule of a message under a credential's name.
  for (const char* message : {"required", "is required", "must be 12 characters or more", "CHAP is off.",
                              "the e-mail isn't verified (2FA)", "at most 1.5 GB"})
    EXPECT_TRUE(credentialMessage(message)) << message;
  for (const char* secret : {"AbCdEfGhIjKlMnOpQrStUvWx", "abcdefghijklmnopq", "correct horse batteryQ staple",
                             "hunter22", "sk_live_123 is it", "Zq81xkPw77secret", ""})
    EXPECT_FALSE(credentialMessage(secret)) << secret;
  // Not one a command shows on purpose.
  EXPECT_EQ(withoutAssignments("smb_password=pw1", {credentialName("smb_password")}), "smb_password=pw1");
}

// A secret is found as a URL or base64 writes it too; one too short or too
// common to be told from other words is never looked for inside them.
TEST(Credential, SecretsEncodedAndTooCommon) {
  const std::vector<std::string> secrets = {"k3y+ab/cd==", "1", "true", "4711"};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"key k3y+ab/cd== refused", "key (hidden) refused"},
      {"GET /p?k=k3y%2Bab%2Fcd%3D%3D&x=1", "GET /p?k=(hidden)&x=1"},
      {"GET /p?k=k3y%2bab%2fcd%3d%3d", "GET /p?k=(hidden)"},
      {"header azN5K2FiL2NkPT0= sent", "header (hidden) sent"},
      {"header azN5K2FiL2NkPT0 sent", "header (hidden) sent"},
      {"url azN5K2FiL2NkPT0 sent", "url (hidden) sent"},
      {"retry in 1 minute: true for 4711 reasons", "retry in 1 minute: true for 4711 reasons"},
      {"1", "(hidden)"},
      {"true", "(hidden)"},
  };
  for (const auto& c : cases) EXPECT_EQ(hideSecrets(c.in, secrets), c.want) << c.in;
  for (const char* plain : {"1", "true", "12345", "1234567", "github", "everyone", "read", "a b c d e f", "(hidden)"})
    EXPECT_FALSE(secretShaped(plain)) << plain;
  for (const char* shaped : {"12345678", "hunter22", "tok-ann-7f3e", "k3y+ab/cd=="}) EXPECT_TRUE(secretShaped(shaped)) << shaped;
}

// What every output shows of a value: its credentials withheld by
// structure, and in its texts the assignments and the secrets, its own and
// the invocation's, but under a member shown on purpose.
TEST(Credential, ShownValue) {
  const json answer = json::parse(R"({"secret_key": "sk-99887766", "message": "stored sk-99887766 for user-key-123456",
      "note": "api_key=zz9x8y7w set", "tokens": [{"id": 1, "value": "vt_abcdef"}], "echo": "got vt_abcdef", "label": "vt_abcdef",
      "env_file": "AWS_SECRET_ACCESS_KEY=sk-99887766"})");
  const std::vector<std::string> own = {"user-key-123456"};
  EXPECT_EQ(shownValue(answer, {}, own), json::parse(R"j({"message": "stored (hidden) for (hidden)",
      "note": "api_key=(hidden) set", "tokens": [{"id": 1}], "echo": "got (hidden)", "label": "vt_abcdef"})j"));
  const json declared = shownValue(answer, {credentialName("env_file")}, own);
  EXPECT_EQ(declared["env_file"], "AWS_SECRET_ACCESS_KEY=sk-99887766");
  EXPECT_EQ(declared["message"], "stored (hidden) for (hidden)");
}

// The one filter of words: what it withholds by structure in any text (a
// URL's password, a PEM private-key block), the invocation's secrets and
// assignments of a secret's shape, leaving no stray character behind.
TEST(Credential, ShownText) {
  const std::vector<std::string> own = {"tok-9f8e7d6c5b", "good"};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://AKIAEXAMPLE:wJalr-K7MDENG@minio.example.com:9000/b", "https://AKIAEXAMPLE:(hidden)@minio.example.com:9000/b"},
      {"mount //vorn:pw@localhost/docs and http://u:p@h/", "mount //vorn:pw@localhost/docs and http://u:(hidden)@h/"},
      {"https://user@h.example/x and mailto:a@b.c", "https://user@h.example/x and mailto:a@b.c"},
      {"key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----\nend",
       "key:\n(hidden)\nend"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow", "(hidden)"},
      // An armour line with no key body after it is words.
      {"paste the text from -----BEGIN OPENSSH PRIVATE KEY----- on, then press Save",
       "paste the text from -----BEGIN OPENSSH PRIVATE KEY----- on, then press Save"},
      {"it must start with -----BEGIN RSA PRIVATE KEY-----", "it must start with -----BEGIN RSA PRIVATE KEY-----"},
      {"one line: -----BEGIN RSA PRIVATE KEY----- MIIEowIBAAKCAQEAwJalrXUtnFEMI", "one line: (hidden)"},
      {R"j({"k":"-----BEGIN RSA PRIVATE KEY-----\nMIIEow"})j", R"j({"k":"(hidden))j"},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"Authorization: Bearer tok-9f8e7d6c5b", "Authorization: Bearer (hidden)"},
      {"(Authorization: Bearer tok-9f8e7d6c5b)", "(Authorization: Bearer (hidden))"},
      {"gone for good", "gone for good"},
      {"good", "(hidden)"},
      {"password: must be 12 characters or more", "password: must be 12 characters or more"},
      {"Token: expired, sign in again", "Token: expired, sign in again"},
      {"CI token: github", "CI token: github"},
  };
  for (const auto& c : cases) EXPECT_EQ(shownText(c.in, own), c.want) << c.in;
  // A command that shows passwords on purpose shows a URL's.
  EXPECT_EQ(shownText("mount //vorn:pw@h/docs", {}, {credentialName("password")}), "mount //vorn:pw@h/docs");
  // One invocation's secrets object: what its command shows, what it carries.
  Secrets secrets({"smb_password"}, {"tok-9f8e7d6c5b"});
  secrets.add("late-9f8e7d6c5b");
  EXPECT_EQ(secrets.words("tok-9f8e7d6c5b then late-9f8e7d6c5b"), "(hidden) then (hidden)");
  EXPECT_EQ(secrets.value(json{{"smb_password", "pw-1a2b3c4d"}, {"password", "x"}}), (json{{"smb_password", "pw-1a2b3c4d"}}));
}

// What a text withholds by its structure alone, the rule of the service's
// steps: private keys in every armour, a URL's password and the
// invocation's own secrets however written; no assignment is guessed.
TEST(Credential, KnownByStructure) {
  const std::vector<std::string> own = {"tok-9f8e7d6c5b", "ownlettersonlykey", "4711"};
  const std::string putty =
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: ann@host\nPublic-Lines: 2\nAAAAC3Nz\naC1lZDI1\n"
      "Private-Lines: 2\nAAAAIGx1\nc2VjcmV0\nPrivate-MAC: 6f8e7d6c5b4a\n";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGX\n=x9Qz\n-----END PGP PRIVATE KEY BLOCK-----\nb", "a\n(hidden)\nb"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBO\n-----END ENCRYPTED PRIVATE KEY-----", "(hidden)"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY----- then "
       "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----",
       "(hidden) then -----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----"},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56wAA\n---- END SSH2 ENCRYPTED PRIVATE KEY ----", "(hidden)"},
      {"key: " + putty + "end",
       "key: PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: ann@host\nPublic-Lines: 2\nAAAAC3Nz\n"
       "aC1lZDI1\n(hidden)\nend"},
      {"Private-Lines: 2 is a heading here", "Private-Lines: 2 is a heading here"},
      // Quoted as JSON text, whose line breaks are escaped.
      {R"j({"k":"PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 1\nAAAAC3Nz\nPrivate-Lines: 1\nAAAAIGx1\n)j"
       R"j(Private-MAC: 6f8e7d6c5b4a","o":"kept"})j",
       R"j({"k":"PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 1\nAAAAC3Nz\n(hidden)","o":"kept"})j"},
      // The invocation's own secrets, however written, whatever their letters.
      {"hex 746f6b2d396638653764366335 and 746F6B2D39663865376436633562", "hex 746f6b2d396638653764366335 and (hidden)"},
      {"wrapped tok-9f8e7\nd6c5b here", "wrapped (hidden) here"},
      {R"j({"a":"wrapped tok-9f8e7\nd6c5b","b":"line\ntok-9f8e7d6c5b"})j", R"j({"a":"wrapped (hidden)","b":"line\n(hidden)"})j"},
      {"next=%2Fv1%3Fx%3Dtok-9f8e7d6c5b%26p%3D1", "next=%2Fv1%3Fx%3D(hidden)%26p%3D1"},
      {"bad --secret-key ownlettersonlykey", "bad --secret-key (hidden)"},
      {"retry 4711 times", "retry 4711 times"},
      // A command to run is run as written.
      {"PASSWORD=$(security find-generic-password -s vorn-docs -w)",
       "PASSWORD=$(security find-generic-password -s vorn-docs -w)"},
      {"curl --token=/run/secrets/vorn-api https://h/x", "curl --token=/run/secrets/vorn-api https://h/x"},
      {"mount https://u:pw@h/docs", "mount https://u:(hidden)@h/docs"},
  };
  for (const auto& c : cases) EXPECT_EQ(knownText(c.in, own), c.want) << c.in;
  // The words rule guesses on top of it; the steps of a reply and what
  // describes an object withhold by structure alone, in JSON too.
  EXPECT_EQ(shownText("PASSWORD=$(security find-generic-password -s vorn-docs -w)", own),
            "PASSWORD=(hidden) find-generic-password -s vorn-docs -w)");
  const json reply = json::parse(R"j({"steps": [{"title": "x", "commands": ["PASSWORD=$(security -w)", "tok-9f8e7d6c5b"]}],
      "note": "PASSWORD=$(security -w)", "tokens": [{"label": "api_key=rotation-2026", "value": "vt_9f8e7d6c5b"}],
      "echo": "label vt_9f8e7d6c5b"})j");
  const json shown = Secrets({}, own, {"steps"}).value(reply);
  EXPECT_EQ(shown, json::parse(R"j({"steps": [{"title": "x", "commands": ["PASSWORD=$(security -w)", "(hidden)"]}],
      "note": "PASSWORD=(hidden) -w)", "tokens": [{"label": "api_key=rotation-2026"}], "echo": "label (hidden)"})j"));
  EXPECT_EQ(Secrets({}, own).quoting("ctx: API error 409: {\"p\":\"api_key=sk_77aa99bb\"}",
                                     "{\"p\":\"api_key=sk_77aa99bb\"}"),
            "ctx: API error 409: {\"p\":\"api_key=sk_77aa99bb\"}");
}

TEST(Credential, TextsOfABody) {
  const json body = json::parse(
      R"({"name": "s3", "access_key": "ak", "secret_key": "sk-1", "nested": {"session_token": "st-2"}, "pin_token": 99,
          "tokens": 4})");
  auto got = credentialTexts(body);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"sk-1", "st-2"}));
}

TEST(Credential, SecretsReplacedWhole) {
  const std::vector<std::string> secrets = {"tokn", "tokn-ann-long", "", "x"};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"token tokn-ann-long is revoked", "token (hidden) is revoked"},
      // A secret hides where it stands alone, not inside words; a one-letter
      // one only where it is the whole text.
      {"tokn is not readable: tokn", "tokn is not readable: tokn"},
      {"x is not readable: xtokn", "x is not readable: xtokn"},
      {"x", "(hidden)"},
      {"Bearer tokn, k=tokn-ann-long&x=1", "Bearer tokn, k=(hidden)&x=1"},
      // The shorter secret begins the longer: no tail of the longer is left.
      {"tokn-ann-long!tokn", "(hidden)!tokn"},
      {"nothing here", "nothing here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hideSecrets(c.in, secrets), c.want) << c.in;

  // A key is found as it is commonly written: grouped by dashes or spaces,
  // or not, whichever way it was given.
  const std::vector<std::string> keys = {"ABCDEFGHJKMNPQRSTVWXYZ234", "abcde-fghjk"};
  struct Grouped {
    std::string in, want;
  } grouped[] = {
      {"key ABCDE-FGHJK-MNPQR-STVWX-YZ234 is spent", "key (hidden) is spent"},
      {"key ABCDE FGHJK MNPQR STVWX YZ234.", "key (hidden)."},
      {"key ABCDEFGHJKMNPQRSTVWXYZ234", "key (hidden)"},
      {"(ABCDE--FGHJK-MNPQR-STVWX-YZ234)", "((hidden))"},
      {"abcdefghjk and abcde-fghjk and abcde fghjk", "(hidden) and (hidden) and (hidden)"},
      // Not the whole key, or run into another word: left as it is.
      {"ABCDE-FGHJK-MNPQR", "ABCDE-FGHJK-MNPQR"},
      {"XABCDE-FGHJK-MNPQR-STVWX-YZ234", "XABCDE-FGHJK-MNPQR-STVWX-YZ234"},
      {"ABCDE-FGHJK-MNPQR-STVWX-YZ2345", "ABCDE-FGHJK-MNPQR-STVWX-YZ2345"},
      {"abcde-fghjk-x", "(hidden)-x"},
  };
  for (const auto& c : grouped) EXPECT_EQ(hideSecrets(c.in, keys), c.want) << c.in;
  EXPECT_EQ(hideSecrets("a - b", std::vector<std::string>{"--------"}), "a - b");
  EXPECT_EQ(hideSecrets("a -------- b", std::vector<std::string>{"--------"}), "a (hidden) b");

  // What stands for a secret is not searched again.
  const std::vector<std::string> hid = {"(hid", "den)"};
  EXPECT_EQ(hideSecrets("(hid/den)", hid), "(hid/den)");
  EXPECT_EQ(hideSecrets("(hidden)", hid), "(hidden)");
  EXPECT_EQ(hideSecrets("a (hidden) b", std::vector<std::string>{}), "a (hidden) b");

  json detail = json::parse(R"({"msg": "bad tokn-ann-long", "tokn-ann-long": ["tokn"], "n": 1})");
  hideSecretsIn(detail, secrets);
  EXPECT_EQ(detail, json::parse(R"j({"msg": "bad (hidden)", "(hidden)": ["(hidden)"], "n": 1})j"));
}

}  // namespace
}  // namespace vorn::text
