// Texts of the REST client's errors, without a network.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/internal/api/client.hpp"
#include "cli/internal/limits/service.hpp"
#include "tests/support/scoped.hpp"

namespace vorn::api {
namespace {

using namespace std::chrono_literals;

using EnvGuard = testsupport::ScopedEnv;

// Reads the limit through limits::serviceRequest with VORN_API_TIMEOUT set to each value in turn.
// A usable value is a positive duration with its unit; the other rows here come out as 30 seconds
// instead of failing.
TEST(Timeout, FromEnvironment) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  };
  // Fractions and joined units count: "1.5h" is 90 minutes and "2m30s" is 150 seconds. A bare "10"
  // has no unit and gives 30s, not ten seconds. "0" and "-5s" parse as durations but also give
  // 30s, so zero can't be used to switch the limit off.
  const Case cases[] = {
      {nullptr, 30s}, {"", 30s},      {"90s", 90s},  {"2m30s", 150s}, {"500ms", 500ms},
      {"1.5h", 90min}, {"0", 30s},    {"-5s", 30s},  {"abc", 30s},    {"10", 30s},
  };
  for (const auto& c : cases) {
    // The guard lives for one pass of the loop and has to stand before the call below, which must
    // see this row's value and not the last one's.
    EnvGuard env("VORN_API_TIMEOUT", c.value);
    EXPECT_EQ(limits::serviceRequest(), c.want) << (c.value ? c.value : "(unset)");
  }
}

// Pins which fields each status lets through. 401 prints a fixed sentence and drops both Detail
// and Path, so its two rows expect the same text; 403 and 404 show Detail alone; other codes, here
// 409 and 500, show the status, Path and Detail.
TEST(ErrorText, ByStatus) {
  struct Case {
    int status;
    const char* detail;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {401, "token revoked", "/v1/volumes",
       "not authorised: the token is missing, revoked or wrong (run `vorn auth login`)"},
      {401, "", "/v1/x", "not authorised: the token is missing, revoked or wrong (run `vorn auth login`)"},
      {403, "operators only", "/v1/x", "forbidden: operators only"},
      {404, "volume not found", "/v1/volumes/7", "not found: volume not found"},
      {409, "volume is busy", "/v1/volumes/7", "API error 409 on /v1/volumes/7: volume is busy"},
      {500, "(no detail)", "/v1/account", "API error 500 on /v1/account: (no detail)"},
  };
  for (const auto& c : cases) {
    // Built by hand, so no request is needed: text() reads just these three fields.
    Error e;
    e.Status = c.status;
    e.Detail = c.detail;
    e.Path = c.path;
    EXPECT_EQ(e.text(), c.want) << c.status;
  }
}

TEST(TimeoutErrorText, RoundsToWholeSecondsAndAddsTheHint) {
  TimeoutError e;
  e.Method = "POST";
  e.Path = "/v1/volumes/7/grow";
  e.After = 30400ms;
  EXPECT_EQ(e.text(),
            "no answer from the control plane within 30s for POST /v1/volumes/7/grow. The resize keeps "
            "running on the appliance: `vorn volume status <volume>` shows its progress and the new size "
            "once it is done.");
  // The same object is used again, so the method and path must both be replaced before the next
  // check. This path matches none of the hint rules and gets the closing general text.
  e.Method = "GET";
  e.Path = "/v1/volumes";
  // A half rounds up: 65.5 s plus 0.5 s is 66 s, which is printed as 1m6s.
  e.After = 65500ms;
  EXPECT_EQ(e.text(),
            "no answer from the control plane within 1m6s for GET /v1/volumes. The control plane may be "
            "busy or unreachable: `vorn version --check` says whether it answers at all; retry in a minute, "
            "and raise VORN_API_TIMEOUT for a slow link.");
  // Method and Path stay as set above. 200 ms plus 500 ms is still under one second, so the
  // message says 0s; the check stops before the hint, which was compared in full just above.
  e.After = 200ms;
  EXPECT_TRUE(e.text().starts_with("no answer from the control plane within 0s for GET /v1/volumes. "));
}

// The rules are plain suffix and substring tests tried from top to bottom, and several paths here
// fit more than one of them. Moving a rule in nextStepAfterTimeout can therefore change the hint
// even when no rule is edited.
TEST(NextStepAfterTimeout, FirstMatchingRuleWins) {
  // The expected hints are written out in full instead of shared with the code, so a reworded hint
  // has to be changed in both places.
  const std::string resize = "The resize keeps running on the appliance: `vorn volume status <volume>` shows its progress and the new size once it is done.";
  const std::string promote = "The promotion keeps running: `vorn admin hubs promote-status` shows it; `vorn admin hubs list` the roles.";
  const std::string demote = "The demotion keeps running on the hub: `vorn admin hubs poll <hub>` and `vorn admin hubs list` show when it reports as a replica.";
  const std::string build = "The build keeps running on the primary: `vorn admin hubs build-status <hub>` follows it.";
  const std::string preflight = "The primary is still checking the host: run the preflight again in a minute.";
  const std::string bootstrap = "The build keeps running: `vorn admin hubs bootstrap-status --address <host>` follows it.";
  const std::string decommission = "The decommission keeps running: `vorn admin hubs list` shows when the row is gone; a wipe that could not reach the machine is reported there.";
  const std::string restore = "The restore keeps running: `vorn recovery list <volume>` shows it reaching ready.";
  const std::string appliance = "The appliance keeps working: `vorn appliance status <volume>` and `vorn volume status <volume>` show it.";
  const std::string slow = "The appliance is slow to answer: `vorn appliance status <volume>` says whether it is online; retry once it is.";
  const std::string stores = "The bucket probe did not finish: check the endpoint and credentials, then retry.";
  const std::string other = "The control plane may be busy or unreachable: `vorn version --check` says whether it answers at all; retry in a minute, and raise VORN_API_TIMEOUT for a slow link.";
  struct Case {
    const char* method;
    const char* path;
    // Refers to one of the strings above, which outlive the table, so a row names its hint without
    // copying it.
    const std::string& want;
  };
  // The near misses matter most. "/grow/x" and "promote-status" fail because those rules want the
  // path to end in the word. DELETE on a bootstrap path also fits the decommission rule, but the
  // bootstrap rule is asked first. GET on "/admin/hubs/3" gets the general text, as the
  // decommission rule needs DELETE.
  const Case cases[] = {
      {"POST", "/v1/volumes/7/grow", resize},
      {"POST", "/v1/volumes/7/shrink", resize},
      {"POST", "/v1/volumes/7/grow/x", other},
      {"POST", "/v1/admin/hubs/3/promote", promote},
      {"GET", "/v1/admin/hubs/promote-status", other},
      {"POST", "/v1/admin/hubs/3/demote", demote},
      {"GET", "/v1/admin/hubs/3/build", build},
      {"POST", "/v1/admin/hubs/preflight", preflight},
      {"GET", "/v1/admin/hubs/bootstrap/10.0.0.5", bootstrap},
      {"DELETE", "/v1/admin/hubs/bootstrap/10.0.0.5", bootstrap},
      {"DELETE", "/v1/admin/hubs/3", decommission},
      {"GET", "/v1/admin/hubs/3", other},
      {"GET", "/v1/volumes/7/restore-points", restore},  // "/restore" before "/recovery-points"
      {"POST", "/v1/volumes/7/restore", restore},
      {"GET", "/v1/recoveries", restore},
      {"POST", "/v1/volumes/7/views/x/release", appliance},
      {"POST", "/v1/volumes/7/flush", appliance},
      {"GET", "/v1/volumes/7/appliance", appliance},
      {"POST", "/v1/volumes/7/snapshots", slow},
      {"GET", "/v1/volumes/7/recovery-points", slow},
      {"GET", "/v1/volumes/7/history", slow},
      {"POST", "/v1/stores/probe", stores},
      {"GET", "/v1/volumes", other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextStepAfterTimeout(c.method, c.path), c.want) << c.method << " " << c.path;
}

// The result is all or nothing: a single item without a usable msg empties the whole text, even if
// earlier items were good. detailOf relies on that empty string to fall back to printing the list
// as JSON.
TEST(ValidationErrors, Shapes) {
  struct Case {
    const char* items;
    const char* want;
  };
  // A location keeps its string parts, less "body", "query" and "path", joined by dots:
  // ["body","items",0,"name"] gives "items.name", the index 0 being skipped. If nothing is left,
  // or loc is no list, the message stands without a prefix.
  const Case cases[] = {
      {R"([{"loc":["body","size_bytes"],"msg":"must be positive"},{"loc":["query","name"],"msg":"required"}])",
       "size_bytes: must be positive; name: required"},
      {R"([])", ""},
      {R"([{"loc":["body"],"msg":"bad body"}])", "bad body"},
      {R"([{"loc":"body","msg":"loc not a list"}])", "loc not a list"},
      {R"([{"msg":"no loc"}])", "no loc"},
      {R"([{"loc":["body","items",0,"name"],"msg":"too long"}])", "items.name: too long"},
      {R"([{"loc":["path","volume_id"],"msg":"not a number"}])", "volume_id: not a number"},
      {R"([{"loc":["body","a"],"msg":"ok"},{"loc":["body","b"]}])", ""},       // one item lacks msg
      {R"([{"loc":["body","a"],"msg":""}])", ""},                               // empty msg
      {R"([{"loc":["body","a"],"msg":5}])", ""},                                // msg not a string
      {R"(["just text"])", ""},                                                 // not an object
  };
  for (const auto& c : cases) EXPECT_EQ(validationErrors(json::parse(c.items)), c.want) << c.items;
}

// Covers the answer forms detailOf tells apart: a text, list, object or other value under
// "detail", JSON without that key, and plain text.
TEST(DetailOf, Shapes) {
  const std::string html = "<html>" + std::string(994, 'x');  // 1,000 bytes
  struct Case {
    std::string body;
    std::string want;
  };
  // An empty "detail" string is returned at once and stays empty; "(no detail)" is only for a body
  // that is blank after trimming. Lists that validationErrors can't read come back as compact
  // JSON, with <, > and & escaped. The limit counts 400 bytes before the ellipsis, so exactly 400
  // pass uncut.
  const Case cases[] = {
      {R"({"detail":"volume is busy"})", "volume is busy"},
      {R"({"detail":""})", ""},
      {R"({"detail":[{"loc":["body","size_bytes"],"msg":"must be positive"},{"loc":["query","name"],"msg":"required"}]})",
       "size_bytes: must be positive; name: required"},
      {R"({"detail":[{"loc":["body","a"]},{"msg":"x"}]})", R"([{"loc":["body","a"]},{"msg":"x"}])"},
      {R"({"detail":[]})", "[]"},
      {R"({"detail":null})", "null"},
      {R"({"detail":{"b":1,"a":"<&>"}})", R"({"a":"\u003c\u0026\u003e","b":1})"},
      {R"({"detail":42})", "42"},
      {R"({"detail":true})", "true"},
      {R"({"error":"no detail key"})", R"({"error":"no detail key"})"},
      {R"(["detail"])", R"(["detail"])"},
      {"  plain text answer \n", "plain text answer"},
      {"", "(no detail)"},
      {" \r\n\t ", "(no detail)"},
      {html, html.substr(0, 400) + "\u2026"},
      {std::string(400, 'y'), std::string(400, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(detailOf(c.body), c.want) << c.body;
}

// Credential members are left out of a detail by its structure, and the
// secrets of the request replaced whole wherever the service quotes them,
// before an answer is cut; the rest reads as it was sent.
TEST(DetailOf, WithholdsCredentialsAndTheRequestsSecrets) {
  // Stands for the invocation's own secrets, which are replaced by their text wherever they are
  // quoted, whatever the name of the field around them.
  const std::vector<std::string> own = {"tok-ann-7f3e", "sk-own-1", ""};
  // The token starts at byte 398 (6 + 385 + 7), so a cut at 400 made first would leave its first
  // two letters, no longer recognisable as the secret. Hiding first puts "(hidden)" there, and the
  // cut then leaves "(h".
  std::string page = "<html>" + std::string(385, 'x') + "again: tok-ann-7f3e</html>";  // the cut falls in the token
  struct Case {
    std::string body;
    std::string want;
  };
  // Rows whose expected text has "(hidden)" right before a quote need the j delimiter, because a
  // closing bracket and quote would end a plain raw string early. In the list row without a msg,
  // the fallback prints the already filtered copy, so "authorization" is gone there too.
  const Case cases[] = {
      {R"({"detail":{"msg":"busy","secret_key":"sk-1","token_id":3,"tokens":["t1"],"nested":[{"cookie":"c"}]}})",
       R"({"msg":"busy","nested":[{}],"token_id":3})"},
      // A field's message, one text or a list alike, is shown; a value of
      // another shape under a credential's name is no message.
      {R"({"detail":{"password":"must be 12 characters or more","name":["is taken by sk-own-1"],"token":"tk-9f8e7d"}})",
       R"j({"name":["is taken by (hidden)"],"password":"must be 12 characters or more"})j"},
      // Under a credential's name only a sentence is a message: one word of
      // 16 letters or more, words that are no prose and the invocation's
      // own secret are withheld.
      {R"({"detail":{"secret_key":["AbCdEfGhIjKlMnOpQrStUvWx"],"msg":"bad key"}})", R"({"msg":"bad key"})"},
      {R"({"detail":{"passphrase":"correct horse batteryQ staple","name":"n"}})", R"({"name":"n"})"},
      {R"({"detail":{"password":["is required"],"secret":"sk-own-1"}})", R"j({"password":["is required"]})j"},
      {R"({"detail":[{"loc":["body","name"],"msg":"bad","passphrase":"p"}],"x":1})", "name: bad"},
      {R"({"detail":[{"loc":["body","a"],"authorization":"Bearer z"}]})", R"([{"loc":["body","a"]}])"},
      {R"({"error":"conflict","aws_secret_access_key":"aws-1"})", R"({"error":"conflict"})"},
      {R"([{"token":"t2","id":1}])", R"([{"id":1}])"},
      // Without a credential member the text stays as the service wrote it.
      {R"({"error": "conflict",  "token_id": 3})", R"({"error": "conflict",  "token_id": 3})"},
      {R"({"detail":"token tok-ann-7f3e may not do this"})", "token (hidden) may not do this"},
      {R"({"detail":{"why":"refused sk-own-1"}})", R"j({"why":"refused (hidden)"})j"},
      {R"({"detail":[{"loc":["body","secret_key"],"msg":"sk-own-1 is no key"}]})", "secret_key: (hidden) is no key"},
      {"forbidden for tok-ann-7f3e", "forbidden for (hidden)"},
      {page, (page.substr(0, 398) + "(hidden)</html>").substr(0, 400) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(detailOf(c.body, own), c.want) << c.body;
  // The token hidden in the rows above passes unchanged here: without the list, nothing marks it
  // as a secret.
  EXPECT_EQ(detailOf(R"({"detail":"tok-ann-7f3e"})"), "tok-ann-7f3e");  // nothing of its own to hide
}

// Pairs come out ordered by key, so the same parameters give the same query whatever order the
// keys were added in.
TEST(EncodeQuery, SortedFormEncoded) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"since", "24h"}}), "since=24h");
  // Capitals sort before small letters, so "A" leads, and keeps its "=" though its value is empty.
  // The two "a" values stay in the order given. A blank becomes "+", so a real plus must become
  // %2B; the letter of two UTF-8 bytes is escaped byte by byte.
  EXPECT_EQ(encodeQuery({{"b", "2"}, {"a", "x y"}, {"a", "&=+/?"}, {"c", "\xC3\xBC~-._"}, {"A", ""}}),
            "A=&a=x+y&a=%26%3D%2B%2F%3F&b=2&c=%C3%BC~-._");
  // A repeated key gives one pair for each value; the values are not joined into a list.
  EXPECT_EQ(encodeQuery({{"kinds", "a"}, {"kinds", "b"}}), "kinds=a&kinds=b");
  // Keys are encoded by the same rule as values.
  EXPECT_EQ(encodeQuery({{"k y", "v"}}), "k+y=v");
}

}  // namespace
}  // namespace vorn::api
