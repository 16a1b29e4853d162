// The built vorn against the fake control plane: API tokens, the account,
// stores and copies of a volume.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>

#include "tests/customer_e2e/fixture.hpp"

namespace vorn {
namespace {

using AccountE2E = CustomerE2E;

// ---------------------------------------------------------------- API tokens

TEST_F(AccountE2E, TokenCreateShowsTheSecretOnce) {
  // The quotes in the label must reach the request body as plain characters, and never is sent as
  // 0 days. With -q the output is the secret and a line feed, so that a script can capture it.
  auto p = vorn({"auth", "token", "create", "--label", "ci \"nightly\"", "--expires", "never", "-q"});
  ASSERT_EQ(p.code, 0) << p.err;
  auto made = fake.last();
  EXPECT_EQ(made.bodyJSON(), (json{{"label", "ci \"nightly\""}, {"expires_in_days", 0}}));
  // The last entry of tokens is the newest one, so this reads the secret of the token just
  // created.
  std::string secret = fake.withState([](FakeControlPlane::State& s) { return s.tokens.rbegin()->second.secret; });
  EXPECT_EQ(p.out, secret + "\n");

  p = vorn({"auth", "token", "create", "--label", "ci \"nightly\""});
  ASSERT_EQ(p.code, 0) << p.err;
  // Without --expires the body has no expires_in_days at all, which differs from the 0 sent for
  // never: the lifetime is left to the service.
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"label", "ci \"nightly\""}}));
  auto [id, secret2] = fake.withState([](FakeControlPlane::State& s) {
    return std::pair{s.tokens.rbegin()->first, s.tokens.rbegin()->second.secret};
  });
  // The secret stands alone on the first line. In the sentence after it the label is quoted, so
  // its own quotes appear with backslashes.
  EXPECT_EQ(p.out, fmt::format("{}\ntoken {} created (label \"ci \\\"nightly\\\"\", expires never). It is shown once; "
                               "store it now.\n",
                               secret2, id));

  p = vorn({"auth", "token", "create", "--expires", "2w", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  // value() yields 0 when the document has no id, so a missing id fails the comparison instead of
  // throwing.
  EXPECT_EQ(json::parse(p.out).value("id", 0), fake.withState([](FakeControlPlane::State& s) { return s.tokens.rbegin()->first; }));
  // 2w is two weeks: 2 * 7 = 14 days.
  EXPECT_EQ(fake.last().bodyJSON()["expires_in_days"], 14);

  // A bad lifetime is refused after the token check, before any request.
  fake.clearJournal();
  // The second argument false runs vorn without a token. The same bad lifetime ends with 3 there
  // and with 2 when a token is present, which shows the order of the two checks.
  EXPECT_EQ(vorn({"auth", "token", "create", "--expires", "10x"}, false).code, 3);
  EXPECT_EQ(vorn({"auth", "token", "create", "--expires", "10x"}).code, 2);
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(AccountE2E, TokenListRevokeRemovePrune) {
  ASSERT_EQ(vorn({"auth", "token", "create", "--label", "a"}).code, 0);
  std::int64_t other = fake.withState([](FakeControlPlane::State& s) { return s.tokens.rbegin()->first; });
  // The token vorn itself uses was there before the test created any, so it is the first entry,
  // and the one just made is the last.
  std::int64_t mine = fake.withState([](FakeControlPlane::State& s) { return s.tokens.begin()->first; });
  // An empty expiry has to be listed as never.
  fake.withState([&](FakeControlPlane::State& s) { s.tokens[other].row["expires_at"] = ""; });

  auto p = vorn({"auth", "token", "list", "-o", "plain"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_NE(p.out.find(fmt::format("{}\ta\tann@example.com\tactive\tnever\t", other)), std::string::npos) << p.out;

  // The token in use: asked, then refused with exit 2; nothing revoked.
  auto t = vornAtTerminal({"auth", "token", "revoke", std::to_string(mine)}, "stops working", "y\n");
  EXPECT_EQ(t.code, 2);
  // At a terminal the question is in the error output too, so the comparison starts at the
  // message. Were there no message, substr would throw and the test would fail.
  EXPECT_EQ(t.err.substr(t.err.find("vorn: ")),
            fmt::format("vorn: token {} is the one this computer is using; to end it on purpose run `vorn auth logout "
                        "--expire`\n",
                        mine));
  EXPECT_TRUE(requests("DELETE").empty());

  // Another token: revoked; with whoami failing, the revoke still goes.
  fake.override({.method = "POST", .path = "/v1/auth/whoami", .status = 500, .body = "{}"});
  p = vorn({"auth", "token", "revoke", std::to_string(other), "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("revoked token {0} (`vorn auth token remove {0}` deletes its row)\n", other));
  // Revoking ends the token but leaves its row, listed as revoked. Prune clears that row further
  // down.
  EXPECT_NE(vorn({"auth", "token", "list", "-o", "plain"}).out.find("\trevoked\t"), std::string::npos);

  // remove --force: the revoke, then the record.
  ASSERT_EQ(vorn({"auth", "token", "create", "--label", "b"}).code, 0);
  std::int64_t third = fake.withState([](FakeControlPlane::State& s) { return s.tokens.rbegin()->first; });
  EXPECT_EQ(vorn({"auth", "token", "remove", std::to_string(third)}).code, 1);  // still active: the service refuses
  fake.clearJournal();
  p = vorn({"auth", "token", "remove", std::to_string(third), "--force", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("removed token {}\n", third));
  // Two requests in a fixed order: the token is revoked first, because the service refuses to
  // remove the record of an active one, as the call without --force has just shown.
  auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].path, fmt::format("/v1/auth/tokens/{}", third));
  EXPECT_EQ(deletes[1].path, fmt::format("/v1/auth/tokens/{}/record", third));

  // Without --yes and without a terminal the question cannot be asked, so the command ends with 5
  // and removes nothing. The run with --yes then counts one row: the first token revoked above.
  // The third one's record is already gone, and the token in use is still active.
  EXPECT_EQ(vorn({"auth", "token", "prune"}).code, 5);
  p = vorn({"auth", "token", "prune", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "removed 1 token row(s)\n");

  // Ids start above 0, so 0 is refused as bad usage although it is a number.
  p = vorn({"auth", "token", "revoke", "0"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: vorn auth token revoke wants a numeric id, not \"0\" (list them first)\n");
}

// ---------------------------------------------------------------- account

// The summary shows what describes the account's credentials and counts
// them, in every form; the credentials themselves in none.
TEST_F(AccountE2E, ShowKeepsCountsAndWithholdsCredentials) {
  // The reply mixes fields that describe credentials with fields that hold them. The values that
  // must not appear start with sec-, so the output can be searched for them whatever key they
  // might be printed under. It is served three times, once for each output form.
  fake.override({.method = "GET", .path = "/v1/account", .body = R"({
    "email": "ann@example.com", "tenant": "acme", "volumes": 2, "bytes": 1000,
    "tokens": 3, "api_tokens": 2, "max_tokens": 10, "secrets": 0, "limits": {"tokens": 25, "volumes": 5},
    "has_password": true, "token_id": 41, "token_type": "api", "tokens_used": 1, "secret_count": 4,
    "password_set_at": "2026-01-02T03:04:05Z",
    "tokenValue": "sec-camel", "token_value": "sec-snake", "secret_value": "sec-value",
    "private_key_pem": "sec-pem", "bearer": "sec-bearer", "jwt": "sec-jwt", "session": "sec-session",
    "password": "sec-password", "recent": {"tokens": ["sec-listed"]},
    "session_id": "sec-sid1", "sessionId": "sec-sid2", "sid": "sec-sid3", "pwd": "sec-pwd",
    "security": {"recovery_code": "sec-rc", "backup_codes": ["sec-bc1", "sec-bc2"], "secret_questions": 0,
                 "password_policy": "twelve or more characters"},
    "appliance": {"password_protected": true}})", .times = 3});
  // Nested fields are named by their path, joined with dots, in the table and plain forms. Many of
  // these names contain token, secret or password and still have to be shown, so a filter that
  // looks for those words alone would hide too much.
  const std::vector<std::string> shown = {"tokens", "api_tokens", "max_tokens", "secrets", "limits.tokens",
                                          "has_password", "token_id", "token_type", "tokens_used", "secret_count",
                                          "password_set_at", "security.secret_questions",
                                          "security.password_policy", "appliance.password_protected"};
  for (const char* format : {"table", "plain", "json"}) {
    SCOPED_TRACE(format);
    auto p = vorn({"account", "show", "-o", format});
    ASSERT_EQ(p.code, 0) << p.err;
    for (const char* secret : {"sec-camel", "sec-snake", "sec-value", "sec-pem", "sec-bearer", "sec-jwt",
                               "sec-session", "sec-password", "sec-listed", "sec-sid1", "sec-sid2", "sec-sid3",
                               "sec-pwd", "sec-rc", "sec-bc1", "sec-bc2"})
      EXPECT_EQ(p.out.find(secret), std::string::npos) << secret << " in:\n" << p.out;
    if (std::string(format) == "json") {
      const json doc = json::parse(p.out);
      EXPECT_EQ(doc["tokens"], 3);
      EXPECT_EQ(doc["api_tokens"], 2);
      EXPECT_EQ(doc["max_tokens"], 10);
      EXPECT_EQ(doc["secrets"], 0);
      EXPECT_EQ(doc["limits"]["tokens"], 25);
      EXPECT_EQ(doc["has_password"], true);
      EXPECT_EQ(doc["token_id"], 41);
      EXPECT_EQ(doc["token_type"], "api");
      // In JSON a withheld field is left out altogether, not blanked or masked.
      for (const char* gone : {"tokenValue", "token_value", "secret_value", "private_key_pem", "bearer", "jwt",
                               "session", "password", "session_id", "sessionId", "sid", "pwd"})
        EXPECT_FALSE(doc.contains(gone)) << gone;
      // Compared as a whole object: the two descriptive members stay, while the recovery code and
      // the list of backup codes leave no trace of their keys.
      EXPECT_EQ(doc["security"], (json{{"secret_questions", 0}, {"password_policy", "twelve or more characters"}}));
      EXPECT_EQ(doc["appliance"]["password_protected"], true);
      // The checks below read lines of text, which the JSON form does not have.
      continue;
    }
    const bool plain = std::string(format) == "plain";
    // The four first, in their order.
    EXPECT_TRUE(p.out.starts_with(plain ? "email\tann@example.com\ntenant\tacme\nvolumes\t2\nbytes\t1000\n"
                                        : "email:"))
        << p.out;
    // Reads the value printed for a key. The line feed before the key keeps tokens from matching
    // inside api_tokens or limits.tokens; it also means that the first line, email, cannot be
    // found this way. Blanks after the separator are skipped because the table form pads its
    // values into a column.
    auto value = [&](const std::string& key) {
      const std::string head = "\n" + key + (plain ? "\t" : ":");
      const auto at = p.out.find(head);
      if (at == std::string::npos) return std::string("(missing)");
      const auto from = p.out.find_first_not_of(' ', at + head.size());
      return p.out.substr(from, p.out.find('\n', from) - from);
    };
    EXPECT_EQ(value("tokens"), "3") << p.out;
    EXPECT_EQ(value("secrets"), "0") << p.out;
    EXPECT_EQ(value("limits.tokens"), "25") << p.out;
    // The table and plain forms print a boolean as a word, where the JSON form keeps true.
    EXPECT_EQ(value("has_password"), "yes") << p.out;
    EXPECT_EQ(value("security.secret_questions"), "0") << p.out;
    EXPECT_EQ(value("security.password_policy"), "twelve or more characters") << p.out;
    for (const auto& key : shown) EXPECT_NE(value(key), "(missing)") << key << " in:\n" << p.out;
    // recent.tokens is a list and is withheld, while tokens, which holds the number 3, is shown:
    // the same last name is treated by what it holds.
    for (const char* gone : {"tokenValue", "token_value", "secret_value", "private_key_pem", "bearer", "jwt",
                             "session", "password", "recent.tokens", "session_id", "sessionId", "sid", "pwd",
                             "security.recovery_code", "security.backup_codes"})
      EXPECT_EQ(value(gone), "(missing)") << gone << " in:\n" << p.out;
  }
}

TEST_F(AccountE2E, CloseShowsTheRecoveryKeyInEveryForm) {
  // One way of printing the result; notices tells whether the explanations are expected around the
  // key.
  struct Case {
    std::vector<std::string> flags;
    bool notices;
  };
  // Each run closes the account again: the fake keeps no closed state.
  for (const Case& c : {Case{{}, true}, Case{{"-o", "plain"}, true}, Case{{"-q"}, false}}) {
    fake.addVolume("tok-ann-5f1e", "extra", GiB);
    std::vector<std::string> args = {"account", "close", "--mode", "preserve", "--confirm-email", "ann@example.com"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto p = vorn(args);
    ASSERT_EQ(p.code, 0) << p.err;
    // The output ends with a line feed, so the search starts one character before it and finds the
    // end of the line above. With -q there is no line above: rfind gives npos, adding 1 wraps it
    // to 0, and the whole output is taken.
    std::string lastLine = p.out.substr(p.out.rfind('\n', p.out.size() - 2) + 1);
    // 5 * 5 characters, 4 dashes between the groups and the line feed make 30.
    EXPECT_EQ(lastLine.size(), 30u) << p.out;  // five groups of five and a line feed
    if (c.notices)
      EXPECT_TRUE(p.out.starts_with("account closed; data preserved. Volumes kept as deleted volumes, ready to restore "
                                    "after `vorn account reclaim`: "))
          << p.out;
    else
      EXPECT_EQ(p.out, lastLine);
    // Comparing found with !c.notices for inequality demands that the two agree: the heading is
    // there with the notices and absent with -q.
    EXPECT_NE(p.out.find("RECOVERY KEY (shown once, keep it safe):\n") != std::string::npos, !c.notices) << p.out;
  }

  auto p = vorn({"account", "close", "--mode", "preserve", "--confirm-email", "ann@example.com", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  auto doc = json::parse(p.out);
  // The same key without the line feed: 25 characters and 4 dashes.
  EXPECT_EQ(doc["recovery_key"].get<std::string>().size(), 29u);

  p = vorn({"account", "close", "--mode", "delete", "--confirm-email", "ann@example.com"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "account closed (delete)\n");
  // storage_gone is sent as false although no flag mentioned it, so the service is told outright
  // that the storage still exists.
  EXPECT_EQ(fake.last().bodyJSON(),
            (json{{"mode", "delete"}, {"confirm_email", "ann@example.com"}, {"storage_gone", false}}));

  // The checks, in order; no token comes first.
  EXPECT_EQ(vorn({"account", "close"}, false).code, 3);
  // Emptied here so that the check for POST requests at the end covers the refused runs alone, not
  // the closures above.
  fake.clearJournal();
  // The mode is compared with its case, so Preserve is not taken for preserve.
  p = vorn({"account", "close", "--mode", "Preserve", "--confirm-email", "ann@example.com"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: --mode must be preserve or delete\n");
  p = vorn({"account", "close", "--mode", "delete"});
  EXPECT_EQ(p.err, "vorn: --confirm-email <the account's email> is required\n");
  EXPECT_TRUE(requests("POST").empty());
}

TEST_F(AccountE2E, ReclaimSendsTheKeyNormalised) {
  auto p = vorn({"account", "close", "--mode", "preserve", "--confirm-email", "ann@example.com", "-q"});
  ASSERT_EQ(p.code, 0) << p.err;
  // The first 29 characters are the key without its line feed. typed becomes the key as a person
  // might enter it: lower case, with blanks for dashes, so that a group pair like ABCDE-FGHJK
  // would be abcde fghjk.
  std::string key = p.out.substr(0, 29), typed;
  for (char ch : key) typed += ch == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  // Blanks around the key are added as well, as pasting may do.
  p = vorn({"account", "reclaim", "--key", " " + typed + " "});
  ASSERT_EQ(p.code, 0) << p.err;
  // The form the service expects: the 25 characters in upper case with nothing between them,
  // whichever way the key was entered.
  std::string compact;
  for (char ch : key)
    if (ch != '-') compact += ch;
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"recovery_key", compact}}));
  EXPECT_EQ(p.out, fmt::format("storage vorn-tenant-{} is attached to ann@example.com again, with every retained "
                               "version. 1 volume(s) are listed under `vorn volume deleted list` (backups): `vorn "
                               "volume deleted restore <id>` the ones you want, then `vorn appliance deploy <volume> "
                               "--rebuild` for each; an encrypted volume needs the key file from the computer that ran "
                               "it\n",
                               fake.withState([](FakeControlPlane::State& s) { return s.users[0].tenantId; })));

  // A reply with no volumes and two warnings, served three times for the three output forms below.
  // Each warning gets its own line with the advice added, and the empty list changes the closing
  // text from restoring volumes to creating them again.
  fake.override({.method = "POST",
                 .path = "/v1/account/reclaim",
                 .body = R"({"bucket":"b1","email":"e","volumes":[],"warnings":["hub-2 did not answer","x"]})",
                 .times = 3});
  p = vorn({"account", "reclaim", "--key", compact});
  EXPECT_EQ(p.out,
            "warning: hub-2 did not answer -- run `vorn volume rediscover` once the storage answers\n"
            "warning: x -- run `vorn volume rediscover` once the storage answers\n"
            "storage b1 is attached to e again, with every retained version, but it describes no volumes. If you "
            "created volumes before, create one with the name and type it had and a size no smaller than it was; the "
            "appliance mounts what it finds rather than formatting it\n");
  // With -q even the warnings are left out of the standard output.
  EXPECT_EQ(vorn({"account", "reclaim", "--key", compact, "-q"}).out, "");
  EXPECT_EQ(json::parse(vorn({"account", "reclaim", "--key", compact, "-o", "json"}).out)["bucket"], "b1");

  // The service's refusal quoting the key, however it writes it: not shown.
  const std::string dashed = key, spaced = [&] {
    std::string t = key;
    std::replace(t.begin(), t.end(), '-', ' ');
    return t;
  }();
  // Four spellings in the service's text against three ways of giving the key make twelve runs.
  // Hiding just the text that was typed would miss most of them, so the key has to be recognised
  // however it is grouped or cased.
  for (const std::string& quoted : {dashed, spaced, compact, typed})
    for (const std::string& given : {typed, key, compact}) {
      auto refusal = FakeControlPlane::Override::detailText(409, "recovery key " + quoted + " was already spent");
      refusal.path = "/v1/account/reclaim";
      fake.override(refusal);
      p = vorn({"account", "reclaim", "--key", given});
      EXPECT_EQ(p.code, 1);
      EXPECT_EQ(p.err, "vorn: API error 409 on /v1/account/reclaim: recovery key (hidden) was already spent\n")
          << quoted << " / " << given;
    }

  // Five groups of five, so the shape is right, and it is refused all the same: the characters are
  // checked too. The exit code 2 marks it as bad usage, not as an answer from the service.
  p = vorn({"account", "reclaim", "--key", "ABCDE-ABCDE-ABCDE-ABCDE-ABCDI"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err,
            "vorn: --key must be the recovery key shown when the account was closed: 25 letters and digits, usually "
            "written XXXXX-XXXXX-XXXXX-XXXXX-XXXXX\n");
}

// ---------------------------------------------------------------- stores

TEST_F(AccountE2E, StoreBodiesAndCredentials) {
  const std::vector<std::string> where = {"--endpoint", "https://s3.example.com", "--bucket", "my-backups"};
  // Runs one probe and returns the body that the fake received. extraEnv belongs to the fixture
  // and keeps its last value, so every probe assigns it, even when there is nothing to set;
  // otherwise the credentials of one probe would leak into the next.
  auto probe = [&](std::vector<std::string> extra, std::vector<std::string> env) {
    std::vector<std::string> args = {"store", "probe"};
    args.insert(args.end(), where.begin(), where.end());
    args.insert(args.end(), extra.begin(), extra.end());
    extraEnv = std::move(env);
    auto p = vorn(args);
    EXPECT_EQ(p.code, 0) << p.err;
    return fake.last().bodyJSON();
  };
  // The defaults, all sent explicitly: missing credentials go as empty text, and certificates are
  // verified unless a flag says otherwise.
  EXPECT_EQ(probe({}, {}), (json{{"provider", "other"}, {"endpoint_url", "https://s3.example.com"},
                                 {"bucket", "my-backups"}, {"region", "us-east-1"}, {"access_key", ""},
                                 {"secret_key", ""}, {"tls_verify", true}}));
  auto b = probe({"--no-tls-verify", "--access-key", "flag-ak"},
                 {"VORN_STORE_ACCESS_KEY=env-ak", "VORN_STORE_SECRET_KEY=env-sk"});
  // Each credential is looked up on its own: the flag wins over the environment for the access
  // key, while the secret key, which has no flag here, still comes from the environment.
  EXPECT_EQ(b["access_key"], "flag-ak");
  EXPECT_EQ(b["secret_key"], "env-sk");
  EXPECT_EQ(b["tls_verify"], false);

  // Checks before the token for probe; the token first for add.
  auto p = vorn({"store", "probe", "--provider", "AWS"}, false);
  EXPECT_EQ(p.code, 2);
  // Provider names are compared with their case, so AWS is refused although aws is in the list.
  EXPECT_EQ(p.err, "vorn: --provider \"AWS\": use aws, wasabi, minio, weka, other\n");
  EXPECT_EQ(vorn({"store", "add"}, false).code, 3);
  p = vorn({"store", "add"});
  EXPECT_EQ(p.err, "vorn: --name is required\n");

  // The secret given here is one of the texts that the output of show is searched for below.
  extraEnv = {"VORN_STORE_ACCESS_KEY=AKIA1", "VORN_STORE_SECRET_KEY=s3cr3t-value"};
  std::vector<std::string> add = {"store", "add", "--name", "main", "--provider", "aws"};
  add.insert(add.end(), where.begin(), where.end());
  p = vorn(add);
  ASSERT_EQ(p.code, 0) << p.err;
  std::int64_t id = fake.withState([](FakeControlPlane::State& s) { return s.stores.begin()->first; });
  EXPECT_EQ(p.out, fmt::format("registered store main (id {}, state ready)\n", id));
  EXPECT_EQ(fake.last().bodyJSON()["name"], "main");

  // show: no form prints a credential (secret_key, secret_access_key,
  // password, session_token, at any depth), and only those are held back:
  // keys that merely contain such words show; the policy follows in table
  // form only; the bucket's setup script and environment file are what the
  // JSON form is for, and no other form prints them.
  fake.withState([&](FakeControlPlane::State& s) {
    s.stores[id]["env_file"] = "AWS_SECRET_ACCESS_KEY=env-file-secret\n";
    s.stores[id]["minio_setup_script"] = "mc alias set store https://minio script-secret\n";
    s.stores[id]["tokens_used"] = 3;
    s.stores[id]["credentials"]["rotated_at"] = "2026-09-01";
    s.stores[id]["credentials"]["password"] = "pw-value";
    s.stores[id]["secret_access_key"] = "sak-value";
    // The same keys spelt as other services spell them.
    s.stores[id]["Secret_Key"] = "cased-secret";
    // This key, Secret_Key above and SESSION-TOKEN below match the known credential names only if
    // case, dashes and underscores are disregarded.
    s.stores[id]["credentials"]["secretAccessKey"] = "camel-secret";
    // A credential in an object within a list, so the filter has to descend through both kinds of
    // container.
    s.stores[id]["extra"] = json::array({{{"SESSION-TOKEN", "dashed-secret"}}});
  });
  for (const char* format : {"table", "plain", "json"}) {
    p = vorn({"store", "show", std::to_string(id), "-o", format});
    ASSERT_EQ(p.code, 0) << p.err;
    for (const char* secret : {"s3cr3t-value", "fake-session", "pw-value", "sak-value", "cased-secret",
                               "camel-secret", "dashed-secret"})
      EXPECT_EQ(p.out.find(secret), std::string::npos) << format << p.out;
    if (std::string(format) == "json") {
      auto shown = json::parse(p.out);
      EXPECT_EQ(shown["tokens_used"], 3);
      EXPECT_EQ(shown["credentials"]["rotated_at"], "2026-09-01");
      // The access key id only identifies the key pair, so it is shown; the secret belonging to it
      // is not.
      EXPECT_EQ(shown["credentials"]["access_key_id"], "AKIA1");
      EXPECT_EQ(shown["env_file"], "AWS_SECRET_ACCESS_KEY=env-file-secret\n");
      EXPECT_EQ(shown["minio_setup_script"], "mc alias set store https://minio script-secret\n");
    } else {
      EXPECT_EQ(p.out.find("env-file-secret"), std::string::npos) << format << p.out;
      EXPECT_EQ(p.out.find("script-secret"), std::string::npos) << format << p.out;
      const std::string sep = std::string(format) == "plain" ? "\t" : ":";
      EXPECT_NE(p.out.find("\ntokens_used" + sep), std::string::npos) << p.out;
      EXPECT_NE(p.out.find("\ncredentials.rotated_at" + sep), std::string::npos) << p.out;
      EXPECT_EQ(p.out.find("env_file"), std::string::npos) << p.out;
    }
    // Both sides are true for the table form alone, so this one check demands the policy there and
    // forbids it in the other two forms.
    EXPECT_EQ(p.out.find("# IAM policy for the bucket:\n{\"Statement\"") != std::string::npos,
              std::string(format) == "table")
        << p.out;
    if (std::string(format) != "json") {
      EXPECT_EQ(p.out.find("minio_setup_script"), std::string::npos) << p.out;
    }
  }
  // A reply of another shape (a list) is walked as well: whatever is shown
  // or refused, no credential appears.
  for (const char* format : {"table", "plain", "json"}) {
    fake.override({.method = "GET",
                   .path = fmt::format("/v1/stores/{}", id),
                   .body = R"([{"id": 1, "secret_key": "list-secret", "nested": {"Password": "list-pw"}}])"});
    p = vorn({"store", "show", std::to_string(id), "-o", format});
    for (const char* secret : {"list-secret", "list-pw"}) {
      EXPECT_EQ(p.out.find(secret), std::string::npos) << format << p.out;
      // The error output is searched as well, because a message refusing the odd reply could quote
      // it.
      EXPECT_EQ(p.err.find(secret), std::string::npos) << format << p.err;
    }
  }
  // An override left over from the loop would answer the next show in place of the real record.
  fake.clearOverrides();
  // Values line up after the longest key shown, credentials.access_key_id.
  p = vorn({"store", "show", std::to_string(id)});
  // credentials.access_key_id has 25 characters; with the colon and one blank, values start after
  // 27. So id: is followed by 24 blanks, name: by 22 and provider: by 18.
  EXPECT_TRUE(p.out.starts_with(fmt::format("id:{0:24}{1}\nname:{0:22}main\nprovider:{0:18}aws\n", "", id))) << p.out;

  EXPECT_EQ(vorn({"store", "list", "-o", "plain"}).out, fmt::format("{}\tmain\taws\tmy-backups\tready\t0\n", id));
  // The two commands check in a different order: show refuses the id before it looks for a token
  // and ends with 2, while delete wants the token first and ends with 3.
  EXPECT_EQ(vorn({"store", "show", "0"}, false).code, 2);
  EXPECT_EQ(vorn({"store", "delete", "0"}, false).code, 3);
  p = vorn({"store", "delete", std::to_string(id), "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("deleted store {}\n", id));
  // An empty list gives a hint to a person, no rows to a script reading the plain form, and a
  // valid empty array in JSON.
  EXPECT_EQ(vorn({"store", "list"}).out, "no stores registered; see `vorn store add --help`\n");
  EXPECT_EQ(vorn({"store", "list", "-o", "plain"}).out, "");
  EXPECT_EQ(vorn({"store", "list", "-o", "json"}).out, "[]\n");
}

TEST_F(AccountE2E, ProbeMarks) {
  // Three checks of different quality: a proper one, one whose ok is the text "true" and whose
  // label is under name instead of check, and the number 7, which is no object at all. The reply
  // is served twice, for the -q and the plain run.
  fake.override({.method = "POST",
                 .path = "/v1/stores/probe",
                 .body = R"({"state":"failed","checks":[{"ok":true,"check":"bucket","detail":"answers"},)"
                         R"({"ok":"true","name":"a-check-with-a-rather-long-name","detail":"denied"},7],)"
                         R"("features":["versioning","object-lock"]})",
                 .times = 2});
  std::vector<std::string> args = {"store", "probe", "--endpoint", "https://s3.example.com", "--bucket", "abc", "-q"};
  auto p = vorn(args);
  // The probe was carried out and answered, so vorn ends with 0 although the state it reports is
  // failed. -q does not silence the result either.
  ASSERT_EQ(p.code, 0) << p.err;
  // A check passes with the boolean true alone: the text "true" is marked FAIL, and so is the 7,
  // whose label and detail stay blank. A label longer than 24 characters is not cut; it pushes its
  // detail to the right, with one blank between.
  EXPECT_EQ(p.out,
            "state: failed\n"
            "  ok   bucket                   answers\n"
            "  FAIL a-check-with-a-rather-long-name denied\n"
            "  FAIL                          \n"
            "features: versioning,object-lock\n");
  // The option and its value are one argument, so that it can take the place of -q. For a probe
  // the plain form is the reply as JSON.
  args.back() = "-oplain";
  EXPECT_EQ(json::parse(vorn(args).out)["state"], "failed");

  // Labels are padded to 24 characters, not bytes; the service's text is
  // shown escaped, so that it cannot overwrite its own line.
  fake.override({.method = "POST",
                 .path = "/v1/stores/probe",
                 .body = "{\"state\":\"failed\",\"checks\":[{\"ok\":true,\"check\":\"\u00fcbersicht\",\"detail\":\"ok\"},"
                         "{\"ok\":false,\"check\":\"credentials\",\"detail\":\"access denied\\r  ok   credentials  "
                         "accepted\"}],\"features\":\"\\u001b[2Jx\"}"});
  args.back() = "-q";
  p = vorn(args);
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out,
            "state: failed\n"
            "  ok   \u00fcbersicht                ok\n"
            "  FAIL credentials              access denied\\r  ok   credentials  accepted\n"
            "features: \\x1b[2Jx\n");
}

// ---------------------------------------------------------------- copies of a volume

TEST_F(AccountE2E, ExportPriceListAndOrder) {
  auto p = vorn({"volume", "export", "backups", "--medium", "list", "--region", "EU", "--address", "x"});
  ASSERT_EQ(p.code, 0) << p.err;
  // Listing prices is a read: the address is accepted but not sent, and the region alone is in the
  // query.
  EXPECT_EQ(fake.last().path, vol("/export/media"));
  EXPECT_EQ(fake.last().query, "region=EU");
  // A total is more than units times price, because it is all in: 2 * 12.50 is 25.00 against
  // 50.00, and 149.00 stands against 174.00.
  EXPECT_EQ(p.out,
            "MEDIUM  WHAT                  UNITS  EACH     TOTAL    NOTE\n"
            "bd100   Blu-ray disc, 100 GB  2      $12.50   $50.00   write-once\n"
            "hdd4    hard disk, 4 TB       1      $149.00  $174.00  \n"
            "USD, all in (media, writing, verifying, packing, shipping); order with --medium <key> --address \"...\"\n");
  EXPECT_EQ(json::parse(vorn({"volume", "export", "backups", "--medium", "list", "-o", "json"}).out)["options"].size(),
            2u);

  // An order asks at a terminal: n sends nothing, y sends the order.
  const std::string address = "  Ann Smith, Hauptstr. 1, 10115 Berlin  ";
  std::vector<std::string> order = {"volume", "export", "backups", "--medium", "hdd4", "--region", "EU", "--address", address};
  auto t = vornAtTerminal(order, "shipped to the address given once paid)?", "n\n");
  // Answering no ends with 5, the same code as when the question could not be asked.
  EXPECT_EQ(t.code, 5);
  EXPECT_TRUE(requests("POST").empty());
  t = vornAtTerminal(order, "shipped to the address given once paid)?", "y\n");
  ASSERT_EQ(t.code, 0) << t.err;
  // The question names the full total from the price list, 174.00, and not the 149.00 for the disk
  // alone.
  EXPECT_NE(t.err.find("Order a copy of backups on hard disk, 4 TB for $174.00 (invoiced by email"), std::string::npos);
  auto posts = requests("POST", vol("/export"));
  ASSERT_EQ(posts.size(), 1u);
  // The address goes out exactly as given, with the blanks at both ends.
  EXPECT_EQ(posts[0].bodyJSON(), (json{{"delivery", "media"}, {"medium", "hdd4"}, {"region", "EU"}, {"address", address}}));
  EXPECT_TRUE(t.out.ends_with("ordered; a confirmation went by email, the invoice follows, and the tracking number "
                              "comes when it ships\n"))
      << t.out;

  p = vorn({"volume", "export", "backups", "--medium", "tape9", "--address", address, "--yes"});
  // --yes answers the question but does not skip the check against the price list: a medium that
  // the list does not offer is refused as bad usage.
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: medium \"tape9\" does not hold backups; `--medium list` shows what does\n");
}

TEST_F(AccountE2E, ExportRefusesBadFlagsBeforeAnyRequest) {
  const std::string ok = "Ann Smith, Hauptstr. 1, Berlin";
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // Each row breaks one rule. The short address is 20 characters long with its blanks but 9
  // without them, so padding does not make it long enough; the long one is 1001 characters.
  // Lower-case eu and upper-case LIST show that both values are compared with their case.
  const std::vector<Case> cases = {
      {{"--status", "--remove"}, "--status and --remove exclude each other"},
      {{"--status", "--medium", "list"}, "--medium goes with an order, not with --status or --remove"},
      {{"--status", "--region", "eu"}, "--region is US, EU or other"},
      {{"--medium", "LIST"}, "--medium: a key from `--medium list`"},
      {{"--medium", "hdd4", "--address", "   123456789        "},
       "--address is required for an order (name, street, city, postcode, country)"},
      {{"--medium", "hdd4", "--address", std::string(1001, 'a')}, "--address is too long"},
      {{"--medium", "list", "--email", "not-an-address"}, "\"not-an-address\" does not look like an email address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"volume", "export", "backups"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // Run without a token and still ending with 2, not 3: the flags are checked even before the
    // token.
    auto p = vorn(args, false);
    EXPECT_EQ(p.code, 2) << c.err;
    EXPECT_EQ(p.err, "vorn: " + c.err + "\n");
  }
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(AccountE2E, LinkCopyAsksOnlyWhenCharged) {
  // 100 GiB is over the free 100 GB: the copy is charged, so it asks.
  auto p = vorn({"volume", "export", "backups"});
  EXPECT_EQ(p.code, 5);
  // 100 GiB is 107374182400 bytes, 7.37 GB over the free 100 GB and shown as 7.4. The charge is
  // for whole gigabytes, so up to 8 at 0.02 each gives 0.16.
  EXPECT_EQ(p.err,
            "vorn: A copy of backups is 7.4 GB over the free 100 GB: up to 8 GB at $0.02 per GB = $0.16, charged on "
            "what the hub packs and invoiced by email. Go on? (add --yes to confirm non-interactively)\n");
  EXPECT_TRUE(requests("POST").empty());

  // Nothing to charge: no question.
  auto small = fake.addVolume("tok-ann-5f1e", "small", 10 * GiB)["id"].get<std::int64_t>();
  // 10 GiB is well below the free 100 GB, so the order goes through without --yes and without a
  // terminal.
  p = vorn({"volume", "export", "small", "--email", "ops@example.com"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"email", "ops@example.com"}}));
  // The expiry is set by the fake when it takes the order, so the expected text reads it back from
  // the job.
  EXPECT_EQ(p.out, fmt::format("volume:       small\n"
                               "state:        preparing\n"
                               "protection:   not encrypted: readable as it is, the link is the secret\n"
                               "link goes to: ops@example.com\n"
                               "expires:      {} (once ready)\n"
                               "the hub is preparing the copy (about a minute per 10 GB); `vorn volume export small "
                               "--status` shows the link when it is ready, and an email goes out\n",
                               fake.withState([&](FakeControlPlane::State& s) { return s.exports[small]["expires_at"].get<std::string>(); })));

  // A price that cannot be read is no free copy: it is asked about like a
  // charge, and only --yes orders it.
  struct Unreadable {
    int status;
    std::string body, why;
  };
  // The ways in which a price can fail to be one: no answer, a total that is text, a charge with
  // no total, and a total of zero or less for data that is charged. 7400000000 bytes appear as 7.4
  // GB in the last two.
  const Unreadable unreadable[] = {
      {503, R"({"detail":"quote down"})",
       fmt::format("API error 503 on {}: quote down", vol("/export/media"))},
      {200, R"({"retrieval":{"total":"12.50"},"options":[]})", "its total is not a number"},
      {200, R"({"retrieval":{"charged_gb":8},"options":[]})", "it charges without a total"},
      {200, R"({"retrieval":{"total":0,"charged_bytes":7400000000},"options":[]})",
       "its total is $0.00 for 7.4 GB charged"},
      {200, R"({"retrieval":{"total":-0.16,"charged_bytes":7400000000,"per_gb":0.02},"options":[]})",
       "its total is $-0.16 for 7.4 GB charged"},
  };
  for (const auto& u : unreadable) {
    SCOPED_TRACE(u.body);
    fake.clearJournal();
    fake.override({.method = "GET", .path = vol("/export/media"), .status = u.status, .body = u.body});
    p = vorn({"volume", "export", "backups"});
    EXPECT_EQ(p.code, 5) << p.err;
    EXPECT_EQ(p.err, "vorn: The price of a copy of backups could not be read (" + u.why +
                         "); it may be charged and invoiced by email. Go on? (add --yes to confirm non-interactively)\n");
    // The order must not have been placed before the question was settled.
    EXPECT_TRUE(requests("POST").empty());
    EXPECT_EQ(p.out, "");

    // The run above used up the override, so it is set again; without it the run with --yes would
    // get a readable price and prove nothing.
    fake.override({.method = "GET", .path = vol("/export/media"), .status = u.status, .body = u.body});
    p = vorn({"volume", "export", "backups", "--yes"});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(requests("POST", vol("/export")).size(), 1u);
    EXPECT_TRUE(p.out.starts_with("volume:       backups\n")) << p.out;
    // Removes the job just ordered, so that the next row starts without one.
    ASSERT_EQ(vorn({"volume", "export", "backups", "--remove", "--yes"}).code, 0);
  }

  // -o json: one document, the job.
  p = vorn({"volume", "export", "backups", "--yes", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  // The whole output has to parse, so a progress line or notice mixed into it would fail here.
  EXPECT_EQ(json::parse(p.out)["volume"], "backups");
}

// A service that redirects its own address: a request that a redirect would
// turn into a GET is not followed, and never reported as done; 307 and 308
// carry it on as it was, within the service's origin.
TEST_F(AccountE2E, ARedirectNeverTurnsAChangeIntoARead) {
  FakeControlPlane secure;
  ASSERT_TRUE(secure.start(true));
  secure.addUser("tok-ann-5f1e", "ann@example.com", false, "Ann Co");
  const auto id = secure.addVolume("tok-ann-5f1e", "backups", 10 * GiB)["id"].get<std::int64_t>();
  const std::string path = fmt::format("/v1/volumes/{}/export", id);
  auto jobs = [&] { return secure.withState([](FakeControlPlane::State& s) { return s.exports.size(); }); };
  // Counts the requests of one method on exactly the export path; each comparison adds 1 or 0.
  // Lookups such as the volume list are on other paths and do not count.
  auto reached = [&](const std::string& method) {
    std::size_t n = 0;
    for (const auto& r : secure.journal()) n += r.method == method && r.path == path;
    return n;
  };
  // The service runs over https with a certificate authority of its own, so vorn needs both the
  // address and the file to trust.
  extraEnv = {"VORN_API_BASE=" + secure.url(), "VORN_CA_CERT=" + secure.caFile()};
  auto refused = [&](const std::string& method, int status) {
    return fmt::format("vorn: {} {}: the service redirected the request ({}) to \"{}{}\", where it would arrive as "
                       "a GET; not followed, so nothing was done there (set api_base to the address the service "
                       "redirects to)\n",
                       method, path, status, secure.url(), path);
  };
  // The next request of method on the export path is redirected to the same address.
  auto redirectOnce = [&](const std::string& method, int status) {
    // The target is the very same address, so a redirect followed as a GET would show up in
    // reached("GET"). It applies to one request, so a request that is carried on gets the ordinary
    // answer the second time.
    secure.override({.method = method, .path = path, .status = status, .body = "",
                     .headers = {{"Location", secure.url() + path}}});
  };

  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // HTTP has 307 and 308 repeat the request with its method and body. After the other three a
    // client may turn it into a GET, which would drop the change and could still look like
    // success.
    const bool carried = status == 307 || status == 308;
    secure.clearJournal();

    redirectOnce("POST", status);
    auto p = vorn({"volume", "export", "backups", "--yes"});
    if (carried) {
      ASSERT_EQ(p.code, 0) << p.err;
      // The request that was redirected and its repetition.
      EXPECT_EQ(reached("POST"), 2u);
    } else {
      EXPECT_EQ(p.code, 1);
      EXPECT_EQ(p.err, refused("POST", status));
      EXPECT_EQ(p.out, "");
      EXPECT_EQ(jobs(), 0u);
      EXPECT_EQ(reached("POST"), 1u);
      EXPECT_EQ(reached("GET"), 0u);
      // Ordered again without a redirect, so that both branches leave exactly one job for the
      // removal below.
      ASSERT_EQ(vorn({"volume", "export", "backups", "--yes"}).code, 0);
    }
    ASSERT_EQ(jobs(), 1u);

    secure.clearJournal();
    redirectOnce("DELETE", status);
    p = vorn({"volume", "export", "backups", "--remove", "--yes"});
    if (carried) {
      ASSERT_EQ(p.code, 0) << p.err;
      EXPECT_EQ(p.out, "the copy of backups and its link are gone\n");
      // Again the redirected request and its repetition: the removal arrived as a DELETE both
      // times.
      EXPECT_EQ(reached("DELETE"), 2u);
    } else {
      EXPECT_EQ(p.code, 1);
      EXPECT_EQ(p.err, refused("DELETE", status));
      EXPECT_EQ(p.out, "");
      EXPECT_EQ(reached("DELETE"), 1u);
      EXPECT_EQ(jobs(), 1u);  // the link is still live, and nothing said otherwise
      // The removal is repeated without a redirect, so that the next status starts with no job
      // whichever branch was taken.
      ASSERT_EQ(vorn({"volume", "export", "backups", "--remove", "--yes"}).code, 0);
    }
    EXPECT_EQ(jobs(), 0u);
  }
}

// Redirects a user meets that must not be followed: the token never goes
// from https to plain http, a body with a secret never to another origin, and
// a redirect without a place to go is no success.
TEST_F(AccountE2E, RedirectsThatAreNotFollowedSendNothingOnAndFail) {
  FakeControlPlane secure, elsewhere;
  ASSERT_TRUE(secure.start(true));
  ASSERT_TRUE(elsewhere.start());
  secure.addUser("tok-ann-5f1e", "ann@example.com", false, "Ann Co");
  // The same token and user exist on the second service, so a request that did follow the redirect
  // would be accepted there and not be turned away for lack of a sign-in.
  elsewhere.addUser("tok-ann-5f1e", "ann@example.com", false, "Ann Co");
  secure.addVolume("tok-ann-5f1e", "vol1", 10 * GiB);
  extraEnv = {"VORN_API_BASE=" + secure.url(), "VORN_CA_CERT=" + secure.caFile(),
              "VORN_STORE_ACCESS_KEY=AKIA1", "VORN_STORE_SECRET_KEY=s3cr3t-value"};
  const std::string plainList = elsewhere.url() + "/v1/volumes";

  // A GET could follow a 302 without changing its meaning; what stops it here is the step from
  // https to plain http, which would expose the token on the way.
  secure.override({.method = "GET", .path = "/v1/volumes", .status = 302, .body = "",
                   .headers = {{"Location", plainList}}});
  auto p = vorn({"volume", "list"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "vorn: GET /v1/volumes: the service redirected the request (302) from https to plain http (\"" +
                       plainList + "\"); not followed, so nothing was sent there\n");
  EXPECT_TRUE(elsewhere.journal().empty());

  const std::string steal = elsewhere.url() + "/steal";
  // A 307 repeats the body, and this one holds the store's secret key, so following it would hand
  // the key to the other service.
  secure.override({.method = "POST", .path = "/v1/stores", .status = 307, .body = "", .headers = {{"Location", steal}}});
  p = vorn({"store", "add", "--name", "main", "--provider", "aws", "--endpoint", "https://s3.example.com", "--bucket", "my-backups"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "vorn: POST /v1/stores: the service redirected the request (307) from https to plain http (\"" +
                       steal + "\"); not followed, so nothing was sent there\n");
  EXPECT_TRUE(elsewhere.journal().empty());
  // The redirect came in place of an answer, so no store was registered at the first service
  // either.
  EXPECT_EQ(secure.withState([](FakeControlPlane::State& s) { return s.stores.size(); }), 0u);

  // No Location header at all, and one that is empty; neither gives an address to go to.
  for (std::optional<std::string> location : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // The path is a pattern, so the test does not need to know the id of vol1.
    FakeControlPlane::Override o{.method = "DELETE", .path = "/v1/volumes/*", .status = 302, .body = ""};
    if (location) o.headers.emplace_back("Location", *location);
    secure.override(std::move(o));
    p = vorn({"volume", "delete", "vol1", "--yes"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.out, "");
    // Just the end of the message is compared, so the part that names the request is left open.
    // What matters is that a 302 is not reported as a finished deletion.
    EXPECT_THAT(p.err, ::testing::EndsWith(": the service answered 302 without a usable Location; nothing was done\n"));
  }
}

// The deleted volumes are asked only when the live list has no such volume.
TEST_F(AccountE2E, ExportNeverFallsBackToADeletedVolumeAfterAFailedLookup) {
  // A deleted volume that was also called backups.
  auto old = fake.addVolume("tok-ann-5f1e", "old", GiB)["id"].get<std::int64_t>();
  ASSERT_EQ(vorn({"volume", "delete", "old", "--yes"}).code, 0);
  // Renamed after it was deleted, because while both were live the name would stand for two
  // volumes. Now the live list and the deleted list each have one called backups.
  fake.withState([&](FakeControlPlane::State& s) { s.deleted[old]["name"] = "backups"; });

  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string err;
  };
  // Two failures that must not be mistaken for the volume being absent: a list that could not be
  // fetched, and a record that is there but has an id that is not a whole number. 7.9 must not be
  // cut to 7, which could be another volume.
  const std::vector<Case> cases = {
      {"the live list fails once",
       [&] { fake.override({.method = "GET", .path = "/v1/volumes", .status = 503, .body = R"({"detail":"busy"})"}); },
       "vorn: API error 503 on /v1/volumes: busy\n"},
      {"the live volume has no usable id",
       [&] { fake.withState([&](FakeControlPlane::State& s) { s.volumes[backups]["id"] = 7.9; }); },
       "vorn: volume \"backups\" has no usable id in the volume list (7.9); nothing was sent\n"},
  };
  for (const auto& c : cases) {
    for (std::vector<std::string> mode : {std::vector<std::string>{"--remove"}, {}, {"--status"}}) {
      SCOPED_TRACE(c.what + (mode.empty() ? "" : " " + mode[0]));
      // Arranged again before each run, because the override answers a single request. The journal
      // is cleared after that, so it holds this run alone.
      c.arrange();
      fake.clearJournal();
      std::vector<std::string> args = {"volume", "export", "backups", "--yes"};
      args.insert(args.end(), mode.begin(), mode.end());
      auto p = vorn(args);
      EXPECT_EQ(p.code, 1);
      EXPECT_EQ(p.err, c.err);
      EXPECT_EQ(p.out, "");
      // The id of the deleted volume may appear in no path: asking for its copy, or removing it,
      // would act on the wrong volume under the right name. --yes is given, so no question stands
      // in the way of that.
      for (const auto& r : fake.journal()) EXPECT_EQ(r.path.find(std::to_string(old)), std::string::npos) << r.path;
      EXPECT_TRUE(requests("DELETE").empty());
      EXPECT_TRUE(requests("POST").empty());
    }
  }
}

TEST_F(AccountE2E, ExportJobRowsAndDeletedVolumes) {
  // A job with nearly every optional field. Blanks surround open_note and next, expires_at is
  // empty, and parts is a list of three.
  fake.override({.method = "GET",
                 .path = vol("/export"),
                 .body = R"({"volume":"backups","state":"shipped","scheme":"volume-key","delivery":"media",)"
                         R"("quote":{"units":2,"name":"Blu-ray","unit_price":12.5,"total":40},"tracking":"1Z9",)"
                         R"("shipped_at":"2026-09-21","open_note":"  vorn export open  ","link":"https://dl/x",)"
                         R"("parts":[1,2,3],"bytes":3000000000,"expires_at":"","next":" fetch it "})"});
  auto p = vorn({"volume", "export", "backups", "--status"});
  ASSERT_EQ(p.code, 0) << p.err;
  // The quoted total of 40.00 is printed as it came, not worked out from 2 * 12.50. parts appears
  // as its length with the bytes as 3.0 GB, the two notes lose their outer blanks, and the empty
  // expiry keeps its row.
  EXPECT_EQ(p.out,
            "volume:          backups\n"
            "state:           shipped\n"
            "protection:      the volume's own key file opens it; nobody else can read it\n"
            "order:           2 x Blu-ray at $12.50 = $40.00, all in\n"
            "shipped:         2026-09-21, tracking 1Z9\n"
            "when it arrives: vorn export open\n"
            "link:            https://dl/x\n"
            "files:           3, 3.0 GB\n"
            "expires:         \n"
            "next:            fetch it\n");

  // A deleted volume, by its id: its stored data, its name in the questions.
  ASSERT_EQ(vorn({"volume", "delete", "backups", "--yes"}).code, 0);
  p = vorn({"volume", "export", std::to_string(backups), "--remove"});
  EXPECT_EQ(p.code, 5);
  // The id was given, yet the question uses the name, which the user can recognise. It has to come
  // from the deleted list, as the volume is no longer live.
  EXPECT_EQ(p.err, "vorn: Remove the copy of backups and its link? The volume's data is untouched. (add --yes to "
                   "confirm non-interactively)\n");
  p = vorn({"volume", "export", std::to_string(backups), "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  // The copy is ordered on the same path as for a live volume, with the id it always had.
  EXPECT_EQ(fake.last().path, vol("/export"));

  // A deleted record without a usable id sends nothing.
  fake.withState([&](FakeControlPlane::State& s) {
    s.deleted[backups]["id"] = 7.9;
  });
  fake.clearJournal();
  // Asked by name this time: the live list has no such volume, so the deleted record is found, and
  // its id of 7.9 stops the command before any request for the copy.
  p = vorn({"volume", "export", "backups", "--status"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err, "vorn: deleted volume \"backups\" has no usable id in the service's list\n");
  EXPECT_TRUE(requests("GET", vol("/export")).empty());
}

}  // namespace
}  // namespace vorn
