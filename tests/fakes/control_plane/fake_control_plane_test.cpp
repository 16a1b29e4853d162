// The fake control plane's own behaviour, through the real REST client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/api/client.hpp"
#include "cli/internal/exports/download.hpp"
#include "cli/internal/http/client.hpp"
#include "tests/fakes/control_plane/account_routes.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/fakes/control_plane/hub_routes.hpp"
#include "tests/fakes/control_plane/volume_setting_routes.hpp"
#include "tests/fakes/control_plane/volume_routes.hpp"
#include "tests/support/files.hpp"

// Exercises the fake control plane end to end, mostly by sending requests through the real REST
// client over a loopback socket and checking the answers. The fixture tests run the fake inside
// the test process, seeded with two customers and an operator, so they can also read its journal,
// script answers, add routes and restore a snapshot. One plain test calls the sandbox status
// function directly with a fixed clock. The last two start the built program as a child process,
// read its address from its output and end it with SIGTERM. Within a test the requests build on
// one another, so their order matters.
extern char** environ;

namespace vorn::fakes {
namespace {

using api::json;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so volumes, tokens and journal entries do not
// carry over from one test to the next. The users are added without naming a tenant, which gives
// each a tenant of its own; the isolation checks between ann and bob rest on that.
class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addUser("tok-ann", "ann@example.com", false);
    fake.addUser("tok-bob", "bob@example.com", false);
    fake.addUser("tok-ops", "ops@example.com", true);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(fake.start());
  }
  // Builds a new client on each call, so one test can switch between users freely. An empty token
  // stands for a caller who is not signed in. The address includes the port picked at start, so
  // this is for use after SetUp has started the fake.
  api::Client as(const std::string& token) {
    auto c = api::New(api::Settings{.APIBase = fake.url(), .Token = token}, "test");
    EXPECT_TRUE(c);
    return *c;
  }
  // Gives 0 when the error did not come from an API answer, for example when the connection
  // failed. A comparison with an expected HTTP status then fails normally instead of dereferencing
  // null.
  static int status(const sys::Error& e) { return e.as<api::Error>() ? e.as<api::Error>()->Status : 0; }

  FakeControlPlane fake;
};

// Checks who may call what: an unknown or missing token gets 401, while a known token without the
// operator role gets 404 on admin paths, the same status as a route that does not exist.
TEST_F(FakeTest, TokensAndRoles) {
  auto v = as("nope").Get("/v1/volumes");
  ASSERT_FALSE(v);
  EXPECT_EQ(status(v.error()), 401);
  v = as("").Get("/v1/volumes");
  EXPECT_EQ(status(v.error()), 401);
  // This route does exist, as the operator's call below shows. A customer is told 404 rather than
  // 403, so the answer does not reveal the admin path.
  v = as("tok-ann").Get("/v1/admin/users");
  EXPECT_EQ(status(v.error()), 404);
  v = as("tok-ops").Get("/v1/admin/users");
  ASSERT_TRUE(v) << v.error().text();
  // The first dereference opens the call's result, the second the JSON it holds. The three users
  // are the ones SetUp added.
  EXPECT_EQ((**v)["users"].size(), 3u);
  v = as("tok-ann").Get("/v1/no/such/route");
  EXPECT_EQ(status(v.error()), 404);
  v = as("").Get("/v1/version");  // public
  ASSERT_TRUE(v);
  auto who = as("tok-ops").Post("/v1/auth/whoami");
  ASSERT_TRUE(who);
  EXPECT_EQ((**who)["email"], "ops@example.com");
  EXPECT_EQ((**who)["is_admin"], true);
  EXPECT_GT((**who)["token_id"].get<std::int64_t>(), 0);
}

// Follows one volume through creation, resizing, deletion, restoring and final removal of its
// data. The steps share one id and must stay in this order, since the data can be dropped only
// after the volume has been moved to the deleted list.
TEST_F(FakeTest, VolumesLifeCycle) {
  auto ann = as("tok-ann");
  // 100 << 20 is 104857600 bytes, or 100 MiB. The resize checks further down are relative to this
  // size.
  auto made = ann.Post("/v1/volumes", json{{"name", "backups"}, {"size_bytes", 100 << 20}, {"presentation_type", "smb"}});
  ASSERT_TRUE(made) << made.error().text();
  auto id = (**made)["id"].get<std::int64_t>();
  EXPECT_EQ((**made)["presentation_type"], "smb");

  // The size of 1 is positive and so acceptable here, which leaves the repeated name as the cause
  // of the 409.
  auto again = ann.Post("/v1/volumes", json{{"name", "backups"}, {"size_bytes", 1}});
  ASSERT_FALSE(again);
  EXPECT_EQ(status(again.error()), 409);
  auto bad = ann.Post("/v1/volumes", json{{"name", "x"}, {"size_bytes", 0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().as<api::Error>()->Detail, "size_bytes: must be positive");

  // Each tenant sees its own volumes.
  EXPECT_EQ((**ann.Get("/v1/volumes")).size(), 1u);
  EXPECT_EQ((**as("tok-bob").Get("/v1/volumes")).size(), 0u);
  // A volume of another tenant answers 404, as if the id did not exist, so bob cannot tell that
  // ann has it.
  EXPECT_EQ(status(as("tok-bob").Get("/v1/volumes/" + std::to_string(id) + "/status").error()), 404);

  auto st = ann.Get("/v1/volumes/" + std::to_string(id) + "/status");
  ASSERT_TRUE(st);
  EXPECT_EQ((**st)["volume"]["name"], "backups");

  ASSERT_TRUE(ann.Post("/v1/volumes/" + std::to_string(id) + "/grow", json{{"size_bytes", 200 << 20}}));
  // The volume has just grown to 200 MiB, so a shrink to 300 MiB would make it larger and is
  // refused with 409.
  EXPECT_EQ(status(ann.Post("/v1/volumes/" + std::to_string(id) + "/shrink", json{{"size_bytes", 300 << 20}}).error()), 409);

  ASSERT_TRUE(ann.Delete("/v1/volumes/" + std::to_string(id), {{"storage_gone", "1"}}));
  // Read this before sending anything else: last() returns the newest journal entry, and the
  // listing below would replace it.
  EXPECT_EQ(fake.last().query, "storage_gone=1");
  EXPECT_TRUE((**ann.Get("/v1/volumes")).empty());
  auto del = ann.Get("/v1/volumes/deleted/list");
  ASSERT_EQ((**del)["deleted_volumes"].size(), 1u);
  EXPECT_EQ((**del)["deleted_volumes"][0]["id"], id);
  EXPECT_FALSE((**del)["deleted_volumes"][0]["deleted_at"].get<std::string>().empty());

  // The volume was created as SMB and comes back as NFS, which shows that the presentation type in
  // the restore request wins over the one the deleted record had.
  auto back = ann.Post("/v1/volumes/deleted/" + std::to_string(id) + "/restore", json{{"presentation_type", "nfs"}});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((**back)["presentation_type"], "nfs");
  EXPECT_EQ((**ann.Get("/v1/volumes")).size(), 1u);

  // Deletes the volume a second time because the restore made it live again, and the data route
  // below works on deleted volumes.
  ASSERT_TRUE(ann.Delete("/v1/volumes/" + std::to_string(id)));
  ASSERT_TRUE(ann.Delete("/v1/volumes/deleted/" + std::to_string(id) + "/data"));
  EXPECT_TRUE((**ann.Get("/v1/volumes/deleted/list"))["deleted_volumes"].empty());
}

// Covers three things that hang off a volume: recoveries, which can be promoted to volumes; views,
// which must be released before they are forgotten; and the export, of which a volume has one at a
// time.
TEST_F(FakeTest, RecoveriesViewsAndExports) {
  auto ann = as("tok-ann");
  // Puts the volume straight into the fake's state, without a request. 1 << 30 is 1073741824
  // bytes, or 1 GiB, and still fits in a 32-bit int.
  auto vol = fake.addVolume("tok-ann", "data", 1 << 30);
  auto base = "/v1/volumes/" + std::to_string(vol["id"].get<std::int64_t>());

  auto r = ann.Post(base + "/restore", json{{"timestamp", "6h"}, {"recovery_name", "data-6h"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT((**r)["output"].get<std::string>(), HasSubstr("data-6h"));
  auto list = ann.Get("/v1/recoveries");
  ASSERT_EQ((**list)["recoveries"].size(), 1u);
  // The restore answer is checked for its output text alone, so the id of the recovery is taken
  // from the listing.
  auto rid = (**list)["recoveries"][0]["id"].get<std::int64_t>();
  EXPECT_EQ((**ann.Get(base + "/recoveries"))["recoveries"].size(), 1u);
  auto p = ann.Post("/v1/recoveries/" + std::to_string(rid) + "/promote", json{{"new_name", "data-old"}});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((**p)["name"], "data-old");
  // Promotion turns the recovery into a volume of its own: "data" and "data-old" make two, and the
  // recovery leaves its list.
  EXPECT_EQ((**ann.Get("/v1/volumes")).size(), 2u);
  EXPECT_TRUE((**ann.Get("/v1/recoveries"))["recoveries"].empty());

  // The space in the name is deliberate: the later paths carry it as a%20b, so these calls also
  // check that path placeholders are percent-decoded before the lookup.
  ASSERT_TRUE(ann.Post(base + "/views", json{{"timestamp", "2h"}, {"name", "a b"}}));
  auto views = ann.Get(base + "/views");
  ASSERT_EQ((**views)["views"].size(), 1u);
  EXPECT_EQ((**views)["views"][0]["open"], true);
  EXPECT_EQ(status(ann.Post(base + "/views/a%20b/forget").error()), 409);  // still open
  ASSERT_TRUE(ann.Post(base + "/views/a%20b/release"));
  EXPECT_EQ((**ann.Get(base + "/views"))["views"][0]["open"], false);
  // Prune removes views that are no longer open, so the release above is what lets the list become
  // empty.
  ASSERT_TRUE(ann.Post(base + "/views/prune"));
  EXPECT_TRUE((**ann.Get(base + "/views"))["views"].empty());

  // Before an order there is no job and the route answers 404. The same status after the DELETE
  // below shows that the job was removed, not just marked.
  EXPECT_EQ(status(ann.Get(base + "/export").error()), 404);
  auto job = ann.Post(base + "/export", json{{"email", "x@example.com"}});
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ((**job)["state"], "preparing");
  EXPECT_EQ(status(ann.Post(base + "/export").error()), 409);  // one job per volume
  EXPECT_TRUE(ann.Get(base + "/export"));
  EXPECT_EQ((**as("tok-ops").Get("/v1/admin/exports"))["exports"].size(), 1u);
  ASSERT_TRUE(ann.Delete(base + "/export"));
  EXPECT_EQ(status(ann.Get(base + "/export").error()), 404);
}

// Follows an API token from creation to pruning, then an enrolment code that is exchanged for
// tokens without a sign-in.
TEST_F(FakeTest, APITokensAndEnrolment) {
  auto ann = as("tok-ann");
  auto made = ann.Post("/v1/auth/tokens", json{{"label", "ci"}, {"expires_in_days", 30}});
  ASSERT_TRUE(made);
  auto secret = (**made)["token"].get<std::string>();
  auto id = (**made)["id"].get<std::int64_t>();
  EXPECT_FALSE((**made)["expires_at"].get<std::string>().empty());
  EXPECT_TRUE(as(secret).Get("/v1/volumes"));
  // Two tokens: the one addUser gave ann and the one just made.
  EXPECT_EQ((**ann.Get("/v1/auth/tokens")).size(), 2u);

  // The record of a live token cannot be removed. The token has to be revoked first, which is what
  // the next DELETE, without "/record", does.
  EXPECT_EQ(status(ann.Delete("/v1/auth/tokens/" + std::to_string(id) + "/record").error()), 409);
  ASSERT_TRUE(ann.Delete("/v1/auth/tokens/" + std::to_string(id)));
  EXPECT_EQ(status(as(secret).Get("/v1/volumes").error()), 401);
  auto pruned = ann.Post("/v1/auth/tokens/prune");
  // Just the revoked token is pruned; ann's own token stays, and the calls below still use it.
  EXPECT_EQ((**pruned)["removed"], 1);

  auto code = ann.Post("/v1/auth/enroll-codes", json{{"label", "mac"}});
  ASSERT_TRUE(code);
  auto c = (**code)["code"].get<std::string>();
  // Codes and links of the form vorn and the agent take.
  EXPECT_THAT(c, ::testing::MatchesRegex("vorn-[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}"));
  EXPECT_EQ((**code)["link"], "vornvale://enroll?code=" + c + "&api=http%3A%2F%2F127.0.0.1%3A" +
                                  std::to_string(fake.port()));
  // Sent without a token: the code alone ties the request to ann. The answer holds a separate
  // token under each requested kind, and the loop below tries both.
  auto enrolled = as("").Post("/v1/auth/enroll", json{{"code", c}, {"hostname", "mac"}, {"kinds", {"desktop", "cli"}}});
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  EXPECT_EQ((**enrolled)["email"], "ann@example.com");
  for (const char* kind : {"desktop", "cli"}) {
    auto tok = (**enrolled)[kind]["token"].get<std::string>();
    EXPECT_TRUE(as(tok).Get("/v1/volumes")) << kind;
  }
  // A code is spent by its first use, so the second try gets 404 as an unknown code would.
  EXPECT_EQ(status(as("").Post("/v1/auth/enroll", json{{"code", c}, {"kinds", {"cli"}}}).error()), 404);
}

TEST_F(FakeTest, RestorePointsCarryTheTimestampTheDesktopReads) {
  auto ann = as("tok-ann");
  auto base = "/v1/volumes/" + std::to_string(fake.addVolume("tok-ann", "data", 1 << 30)["id"].get<std::int64_t>());
  auto snap = ann.Post(base + "/snapshots", json{{"label", "before-upgrade"}});
  ASSERT_TRUE(snap) << snap.error().text();
  auto at = (**snap)["snapshot"]["timestamp"];
  ASSERT_TRUE(at.is_string());
  auto points = ann.Get(base + "/recovery-points", {{"since", "24h"}});
  ASSERT_TRUE(points) << points.error().text();
  const json& list = (**points)["recovery_points"];
  // One snapshot was taken, yet two points are listed: the first entry is the "latest" point and
  // the snapshot follows it.
  ASSERT_EQ(list.size(), 2u) << (**points).dump();
  EXPECT_EQ(list[0]["kind"], "latest");
  // Compares the whole object, so an additional key in the entry would fail the test too. The
  // extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(list[1], (json{{"timestamp", at}, {"kind", "snapshot"}, {"label", "before-upgrade"}}));
  for (const auto& p : list) EXPECT_THAT(p["timestamp"].get<std::string>(), ::testing::MatchesRegex("[0-9-]+T[0-9:]+Z"));
}

// A missing key and an explicit null must both end as "none", and the choice made at creation must
// show again in the scheme of a later export.
TEST_F(FakeTest, VolumesKeepTheEncryptionAskedFor) {
  auto ann = as("tok-ann");
  struct Case {
    std::string name;
    json encryption;  // discarded: the key left out
    std::string kept;
    std::string scheme;  // of an export of the volume
  };
  for (const Case& c : {Case{"left-out", json(json::value_t::discarded), "none", "none"},
                        Case{"null", json(nullptr), "none", "none"},
                        Case{"customer", json("customer"), "customer", "volume-key"}}) {
    json body = {{"name", c.name}, {"size_bytes", 1 << 30}};
    // A discarded value marks the case where the key is not sent at all, while the null case does
    // send it. Merging the two would lose one of the inputs under test.
    if (!c.encryption.is_discarded()) body["encryption"] = c.encryption;
    auto made = ann.Post("/v1/volumes", body);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ((**made)["encryption"], c.kept) << c.name;
    auto job = ann.Post("/v1/volumes/" + std::to_string((**made)["id"].get<std::int64_t>()) + "/export");
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_EQ((**job)["scheme"], c.scheme) << c.name;
  }
}

// The account and whoami answers both report the purchased capacity, and both are compared with
// the same constant so that they cannot drift apart.
TEST_F(FakeTest, AccountsCarryTheirPlanAndCapacity) {
  auto account = as("tok-ann").Get("/v1/account");
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ((**account)["plan"], std::string(kPlan));
  EXPECT_EQ((**account)["purchased_capacity_bytes"], kPlanCapacityBytes);
  EXPECT_EQ((**account)["capacity_gb"], 1024);
  EXPECT_EQ((**account)["state"], "active");
  auto who = as("tok-ann").Post("/v1/auth/whoami");
  ASSERT_TRUE(who);
  EXPECT_EQ((**who)["purchased_capacity_bytes"], kPlanCapacityBytes);
}

// Shows the means a test has to bend the fake: replacing a built-in route, adding one, scripting
// an answer, and doing the same over HTTP through the control endpoints.
TEST_F(FakeTest, JournalOverridesAndOwnRoutes) {
  auto ann = as("tok-ann");
  // The built-in handler for this path is still registered; this one answers because the newest
  // registration wins.
  fake.route("GET", "/v1/volumes", [](FakeControlPlane::Call&) {
    return FakeControlPlane::Reply::ok(json::array({json{{"id", 1}, {"name", "mine"}}}));
  });
  fake.route("GET", "/v1/things/{name}", [](FakeControlPlane::Call& c) {
    return FakeControlPlane::Reply::ok({{"name", c.param("name")}, {"q", c.queryAll("k")}});
  });
  EXPECT_EQ((**ann.Get("/v1/volumes"))[0]["name"], "mine");
  // The escaped slash keeps "a%2Fb" a single segment, so it matches {name} and is decoded to "a/b"
  // afterwards. Decoding before matching would give two segments and no match. The repeated key k
  // checks that both values arrive, in order.
  auto t = ann.Get("/v1/things/a%2Fb", {{"k", "x y"}, {"k", "z"}});
  ASSERT_TRUE(t);
  EXPECT_EQ((**t)["name"], "a/b");
  EXPECT_EQ((**t)["q"], json({"x y", "z"}));

  // Overrides apply to the next matching request only, by prefix with "*".
  fake.override({.method = "GET", .path = "/v1/things/*", .status = 503, .body = "busy"});
  EXPECT_EQ(status(ann.Get("/v1/things/x").error()), 503);
  // An override answers one request unless told otherwise, so the 503 above used it up and this
  // call reaches the route again.
  EXPECT_TRUE(ann.Get("/v1/things/x"));

  // The control endpoints, as another language's test would use them.
  auto ctl = as("");
  // No method is given, so the override would match any method on this path.
  ASSERT_TRUE(ctl.Post("/_fake/override", json{{"path", "/v1/account"}, {"status", 418}, {"detail", "teapot"}}));
  auto a = ann.Get("/v1/account");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "API error 418 on /v1/account: teapot");
  auto j = ctl.Get("/_fake/journal");
  ASSERT_TRUE(j);
  // The sizes agree because control requests are not journaled, not even the one that fetched this
  // journal.
  ASSERT_EQ((**j).size(), fake.journal().size());
  EXPECT_EQ((**j).back()["path"], "/v1/account");
  // Index 1 is the second request of the test, the one for a%2Fb. The journal keeps the query as
  // it was sent, with the space as "+".
  EXPECT_EQ((**j)[1]["query"], "k=x+y&k=z");
  ASSERT_TRUE(ctl.Post("/_fake/users", json{{"token", "tok-new"}, {"email", "new@example.com"}}));
  EXPECT_TRUE(as("tok-new").Get("/v1/account"));
  ASSERT_TRUE(ctl.Delete("/_fake/journal"));
  EXPECT_TRUE(fake.journal().empty());
}

// A snapshot holds all the fake holds, the records of routes that keep their
// own included; restore() puts it back, whatever happened since.
TEST_F(FakeTest, RestoreGoesBackToTheSnapshot) {
  // The hub routes keep their records beside State, so they are registered before the snapshot is
  // taken; otherwise it would hold neither the routes nor hub-a.
  HubRoutes hubs(fake);
  addVolumeSettingRoutes(fake);
  auto ann = as("tok-ann");
  auto ops = as("tok-ops");
  ASSERT_TRUE(ann.Post("/v1/volumes", json{{"name", "kept"}, {"size_bytes", 1 << 30}}));
  hubs.add({{"name", "hub-a"}, {"address", "hub-a.example.net"}});
  // The body is present but empty, so the 500 is really sent. With no body set, the override would
  // let the route answer as usual.
  fake.override({.method = "GET", .path = "/v1/stores", .status = 500, .body = "", .times = 5});
  const auto seeded = fake.snapshot();
  const auto journal = fake.journal();

  // A case: a volume more, a setting changed, a hub added, the override used,
  // a rewrite and a route of its own.
  auto gone = ann.Post("/v1/volumes", json{{"name", "gone"}, {"size_bytes", 1 << 30}});
  // Checks both levels, since a successful call may still hold no JSON. The id in this answer is
  // compared at the end of the test.
  ASSERT_TRUE(gone && *gone);
  // State keeps volumes ordered by id, and "kept" was created before "gone", so it is the first
  // entry.
  const auto kept = (**ann.Get("/v1/volumes"))[0]["id"].get<std::int64_t>();
  ASSERT_TRUE(ann.Put(fmt::format("/v1/volumes/{}/compression", kept), json{{"compression", "off"}}));
  ASSERT_TRUE(ops.Post("/v1/admin/hubs", json{{"name", "hub-b"}, {"address", "hub-b.example.net"},
                                               {"fingerprint", "SHA256:fake-hub-b.example.net"}}));
  // Uses up one of the five scripted answers, leaving four. The loop after the restore needs all
  // five.
  EXPECT_FALSE(ann.Get("/v1/stores"));
  // Placed last among the requests of this case, as it would replace the JSON of every later route
  // answer. The normal volume list after the restore shows that it is gone.
  fake.rewriteAnswers([](const FakeControlPlane::Recorded&, json& body) { body = json{{"rewritten", true}}; });
  fake.route("GET", "/v1/own", [](FakeControlPlane::Call&) { return FakeControlPlane::Reply::ok({{"own", true}}); });

  fake.restore(*seeded);
  // Compared before any new request is sent, because the next one adds an entry to the journal.
  EXPECT_EQ(fake.journal().size(), journal.size());
  auto volumes = ann.Get("/v1/volumes");
  ASSERT_TRUE(volumes);
  ASSERT_EQ((**volumes).size(), 1u) << (**volumes).dump();
  EXPECT_EQ((**volumes)[0]["name"], "kept");
  EXPECT_EQ((**ann.Get(fmt::format("/v1/volumes/{}/compression", kept)))["compression"], "zstd");
  EXPECT_EQ((**ops.Get("/v1/admin/hubs"))["hubs"].size(), 1u);
  EXPECT_EQ(status(ann.Get("/v1/own").error()), 404);
  // The override's five answers are whole again.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(ann.Get("/v1/stores")) << i;
  EXPECT_TRUE(ann.Get("/v1/stores"));
  // A new record gets the id the first one after the snapshot got.
  fake.restore(*seeded);
  auto again = ann.Post("/v1/volumes", json{{"name", "gone"}, {"size_bytes", 1 << 30}});
  ASSERT_TRUE(again);
  // The id counter went back as well. The earlier answer is the client's own copy, so it is still
  // there to compare with.
  EXPECT_EQ((**again)["id"], (**gone)["id"]);
}

// A sandbox's status follows the volume: before its appliance is deployed
// nothing is written, uploaded or connected; after, the appliance named after
// its container reports and every figure fits the volume's size. Sections
// that carry the same figure agree, since the status display and the desktop
// app read different ones.
TEST(SandboxStatus, FollowsTheVolumesOwnState) {
  // A fixed clock makes the timestamp predictable: 1800000000 seconds after the Unix epoch is
  // 2027-01-15T08:00:00Z, the value expected for measured_at.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  struct Case {
    std::string name;
    json volume;
    std::string container;  // "" when no appliance is deployed
  };
  const std::vector<Case> cases = {
      {"new nfs", {{"size_bytes", 107374182400}, {"presentation_type", "nfs"}}, ""},
      {"new, appliance record without a container", {{"size_bytes", 1e10}, {"appliance", {{"container", nullptr}}}}, ""},
      {"deployed smb", {{"size_bytes", 10000000000}, {"presentation_type", "smb"}, {"appliance", {{"container", "vorn-7"}}}},
       "vorn-7"},
      {"deployed iscsi", {{"size_bytes", 1 << 30}, {"presentation_type", "iscsi"}, {"appliance", {{"container", "vorn-9"}}}},
       "vorn-9"},
      {"deployed, no size", {{"appliance", {{"container", "vorn-3"}}}}, "vorn-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json s = sandboxStatus(c.volume, now);
    const bool deployed = !c.container.empty();
    // Without a size the limit becomes 0, so in the last case each byte count checked has to be 0.
    const double size = c.volume.value("size_bytes", 0.0);
    // Every byte count, wherever it is, fits the volume.
    std::function<void(const json&, const std::string&)> fits = [&](const json& j, const std::string& at) {
      for (const auto& [k, v] : j.items()) {
        if (v.is_object()) fits(v, at + "." + k);
        // Both spellings occur: most keys are lower case, while the figures under sync.local are
        // upper case. Other numbers, such as percentages, are not bounded by the size and are
        // passed over.
        if ((k.ends_with("_bytes") || k.ends_with("_BYTES")) && v.is_number()) {
          EXPECT_GE(v.get<double>(), 0) << at << "." << k;
          EXPECT_LE(v.get<double>(), size) << at << "." << k;
        }
      }
    };
    fits(s, "");
    EXPECT_EQ(s["sync"]["measured_at"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(s["sync"]["age_seconds"], 0);
    EXPECT_EQ(s["appliance"]["connected"], deployed);
    EXPECT_EQ(s["appliance"].value("online", false), deployed);
    // The defaults turn a missing identity into "", which is also what the cases without an
    // appliance have as their container.
    EXPECT_EQ(s["appliance"].value("identity", json::object()).value("name", ""), c.container);
    EXPECT_EQ(s["appliance"]["pending_bytes"], s["sync"]["pending_bytes"]);
    // A percent missing from both sections compares as null with null and passes; one missing from
    // a single section fails.
    EXPECT_EQ(s["offsite"].value("percent", json()), s["sync"].value("percent", json()));
    EXPECT_EQ(s["offsite"]["stored_bytes"], s["composition"]["data_bytes"]);
    EXPECT_EQ(s["sync"]["errors"], json::array());
    EXPECT_FALSE(s["sync"]["disk_low"].get<bool>());
    EXPECT_FALSE(s.contains("resize"));
    const bool iscsi = c.volume.value("presentation_type", "") == "iscsi";
    EXPECT_EQ(s["usage"]["source"], iscsi ? "blocks" : "filesystem");
    if (!deployed) {
      EXPECT_EQ(s["usage"]["used_bytes"], 0);
      EXPECT_EQ(s["offsite"]["stored_bytes"], 0);
      EXPECT_FALSE(s.contains("upload_compression"));
      EXPECT_FALSE(s["sync"].contains("local"));
      // The checks below are about uploaded data and apply to deployed volumes alone.
      continue;
    }
    // A deployed volume counts as one thirty-second full: 10000000000 bytes give 312500000, and 1
    // << 30 gives 33554432.
    EXPECT_EQ(s["usage"]["used_bytes"].get<double>(), std::floor(size / 32));
    EXPECT_EQ(s["upload_compression"]["logical_bytes"], s["usage"]["used_bytes"]);
    EXPECT_EQ(s["upload_compression"]["stored_bytes"], s["offsite"]["stored_bytes"]);
    EXPECT_EQ(s["sync"]["percent"], 100);
    EXPECT_EQ(s["sync"]["writeback"]["backlog_bytes"], 0);
    // The filesystem of an iSCSI volume is on the computer that mounts it.
    EXPECT_EQ(s["sync"].contains("local"), !iscsi);
    if (!iscsi) {
      EXPECT_EQ(s["sync"]["local"]["FS_USED_BYTES"], s["usage"]["used_bytes"]);
    }
  }
}

// The program started with its arguments; the first `lines` lines it prints.
struct Program {
  // Starts the child with its standard output on a pipe and blocks until the wanted lines have
  // come or the output ends. If the pipe or the start fails, pid stays 0, so callers check pid and
  // the number of lines first.
  Program(std::vector<std::string> args, int lines) {
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copy made on descriptor 1
    // does not inherit the flag and stays open there.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), std::string(VORN_BINARY_DIR) + "/tests/fakes/control_plane/fake-control-plane");
    // argv points into the strings of args, so args must not change from here until the spawn. The
    // list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn reports failure through its return value. Resetting pid to 0 makes stop() do
    // nothing for a child that never started.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char ch;
    // The parent has closed its write end, so read returns 0 when the child exits early and the
    // loop ends instead of hanging. Reading one byte at a time stops right after the last wanted
    // line; text without a newline is not kept.
    while (static_cast<int>(printed.size()) < lines && ::read(out[0], &ch, 1) == 1) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      printed.push_back(line);
      line.clear();
    }
    ::close(out[0]);
  }
  // Terminates it; whether it ended cleanly.
  bool stop() {
    // Also guards the kill below: a pid of 0 would send the signal to the test's own process
    // group.
    if (pid <= 0) return false;
    ::kill(pid, SIGTERM);
    int ws = 0;
    bool ended = ::waitpid(pid, &ws, 0) == pid;
    // Marks the child as collected, so a second stop(), such as the one from the destructor,
    // neither signals nor waits again.
    pid = 0;
    // True needs a normal exit with code 0, so a child that is simply killed by SIGTERM counts as
    // a failure. The program has to catch the signal and shut down by itself.
    return ended && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
  }
  // A failed ASSERT leaves the test early, and this still ends the child and waits for it.
  ~Program() { stop(); }

  pid_t pid = 0;
  std::vector<std::string> printed;
};

TEST(FakeProgram, PrintsItsURLAndServesUntilTerminated) {
  // The --user value is a token and an email joined by "=". One line is awaited, the address,
  // which is then used as the client's base.
  Program program({"--readings", "--user", "tok-x=x@example.com"}, 1);
  ASSERT_GT(program.pid, 0);
  ASSERT_EQ(program.printed.size(), 1u);
  const std::string line = program.printed[0];
  EXPECT_THAT(line, ::testing::StartsWith("http://127.0.0.1:"));
  auto c = api::New(api::Settings{.APIBase = line, .Token = "tok-x"}, "test");
  ASSERT_TRUE(c);
  auto who = c->Post("/v1/auth/whoami");
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ((**who)["email"], "x@example.com");
  // The program mints the codes vorn and the agent take, as the library does.
  auto code = c->Post("/v1/auth/enroll-codes", json{{"label", "mac"}});
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_THAT((**code)["code"].get<std::string>(), ::testing::MatchesRegex("vorn-[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}"));
  // --readings: a volume's status carries the readings of a volume in use.
  auto vol = c->Post("/v1/volumes", json{{"name", "docs"}, {"size_bytes", 1 << 30}});
  ASSERT_TRUE(vol) << vol.error().text();
  auto status = c->Get("/v1/volumes/" + std::to_string((**vol)["id"].get<std::int64_t>()) + "/status");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((**status)["volume"]["name"], "docs");
  // 97.5 comes from the canned readings; a deployed sandbox volume reports 100 instead, so this
  // shows that the option took effect.
  EXPECT_EQ((**status)["sync"]["percent"], 97.5);
  EXPECT_TRUE(program.stop());
}

// The sandbox scripts/demo runs: appliances the stand-in engine can start
// and mount, the volume settings, and an ordered copy made ready with a link
// that a download over HTTPS (trusting the printed CA) fetches whole.
TEST(FakeProgram, SandboxDeploysAppliancesAndServesReadyCopies) {
  // Waits for two lines: the address of the API, then the path of the CA file that the download
  // has to trust.
  Program program({"--sandbox", "--user", "tok-x=x@example.com"}, 2);
  ASSERT_GT(program.pid, 0);
  ASSERT_EQ(program.printed.size(), 2u);
  const std::string url = program.printed[0], ca = program.printed[1];
  auto c = api::New(api::Settings{.APIBase = url, .Token = "tok-x"}, "test");
  ASSERT_TRUE(c);
  auto status = [](const sys::Error& e) { return e.as<api::Error>() ? e.as<api::Error>()->Status : 0; };
  auto vol = c->Post("/v1/volumes", json{{"name", "docs"}, {"size_bytes", 1 << 30}, {"presentation_type", "nfs"}});
  ASSERT_TRUE(vol) << vol.error().text();
  const auto id = (**vol)["id"].get<std::int64_t>();
  // The container name is built from the volume's id, so volume 7 has the container vorn-7 and the
  // state volume vorn-7-state.
  const std::string base = "/v1/volumes/" + std::to_string(id), box = "vorn-" + std::to_string(id);

  // --- appliances: none until a token is minted, then its record and mount
  // commands, and the volume's status reports it.
  EXPECT_EQ(status(c->Get(base + "/appliance").error()), 404);
  auto before = c->Get(base + "/status");
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ((**before)["appliance"]["connected"], false);
  EXPECT_EQ((**before)["usage"]["used_bytes"], 0);
  EXPECT_EQ((**before)["volume"]["name"], "docs");
  EXPECT_EQ(status(c->Get(base + "/mount", {{"os", "macos"}}).error()), 404);
  // This request is what creates the appliance: the appliance and mount routes, which answered 404
  // above, have a record from here on.
  auto token = c->Post(base + "/appliance/token", json{{"host_os", "macos"}, {"rebuild", false}});
  ASSERT_TRUE(token) << token.error().text();
  // The enrolment token goes through a pipe into docker's --env-file on standard input, so it is
  // not among docker's arguments. The checks below cover the start, middle and end of the command
  // because the token itself varies.
  EXPECT_THAT((**token)["run_command"].get<std::string>(),
              ::testing::StartsWith("printf 'VORN_ENROLMENT_TOKEN=%s\\n' et_"));
  EXPECT_THAT((**token)["run_command"].get<std::string>(),
              ::testing::HasSubstr(" | limactl shell --workdir / vorn docker run -d --name " + box + " "));
  EXPECT_THAT((**token)["run_command"].get<std::string>(),
              ::testing::EndsWith(" --env-file /dev/stdin vornvale/appliance:1"));
  EXPECT_THAT((**token)["run_command"].get<std::string>(), ::testing::HasSubstr(" -v " + box + "-state:/var/lib/vorn "));
  EXPECT_FALSE((**token)["expires_at"].get<std::string>().empty());
  EXPECT_EQ((**token)["install"]["commands"].size(), 2u);
  EXPECT_FALSE((**token).contains("smb_password"));  // NFS
  auto appliance = c->Get(base + "/appliance");
  ASSERT_TRUE(appliance) << appliance.error().text();
  EXPECT_EQ((**appliance)["identity"]["container"], box);
  EXPECT_EQ((**appliance)["identity"]["state_volume"], box + "-state");
  EXPECT_TRUE((**appliance)["identity"]["nfs_port"].is_number());
  EXPECT_EQ((**appliance)["recorded_host_os"], "macos");
  EXPECT_EQ((**appliance)["state"]["online"], true);
  auto mount = c->Get(base + "/mount", {{"os", "linux"}});
  ASSERT_TRUE(mount) << mount.error().text();
  EXPECT_THAT((**mount)["commands"][0].get<std::string>(), ::testing::HasSubstr("mount -t nfs4"));
  EXPECT_EQ((**c->Get("/v1/volumes"))[0]["appliance"]["container"], box);
  auto after = c->Get(base + "/status");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ((**after)["appliance"]["identity"]["name"], box);
  EXPECT_EQ((**after)["appliance"]["online"], true);
  // 1073741824 / 32 is 33554432 bytes, the same fraction the status function is checked for above.
  EXPECT_EQ((**after)["usage"]["used_bytes"], (1 << 30) / 32);
  // The volume settings answer too.
  EXPECT_TRUE(c->Get(base + "/compression"));
  // An SMB volume gets a password, the same in its mount reply.
  auto vault = c->Post("/v1/volumes", json{{"name", "vault"}, {"size_bytes", 1 << 30}, {"presentation_type", "smb"}});
  ASSERT_TRUE(vault);
  const std::string vaultBase = "/v1/volumes/" + std::to_string((**vault)["id"].get<std::int64_t>());
  auto smb = c->Post(vaultBase + "/appliance/token", json{{"host_os", "macos"}, {"rebuild", false}});
  ASSERT_TRUE(smb);
  EXPECT_FALSE((**smb)["smb_password"].get<std::string>().empty());
  EXPECT_EQ((**c->Get(vaultBase + "/mount", {{"os", "macos"}}))["password"], (**smb)["smb_password"]);

  // --- a ready copy: a zip part with the manifest a bundle carries.
  testsupport::TempDir dir("vorn-fake-dl");
  const std::string part = "VORN-EXPORT-docs-0123abcd-part01of01.zip";
  testsupport::writeFile(dir / "vorn-export.json",
                         R"({"export_id": "0123abcd89abcdef", "encryption": {"scheme": "recipient"}})");
  testsupport::writeFile(dir / "blob", std::string(3 << 20, 'v'));
  // -0 stores without compressing, so the zip is a little larger than the 3 MiB blob. The two
  // sources are removed afterwards, leaving the zip as the single file in the folder and the
  // single part of the export.
  ASSERT_EQ(std::system(("cd '" + dir.path() + "' && zip -q -0 " + part + " vorn-export.json blob && rm blob vorn-export.json").c_str()), 0);
  auto order = c->Post(base + "/export", json::object());
  ASSERT_TRUE(order) << order.error().text();
  EXPECT_EQ((**order)["state"], "preparing");
  auto ctl = api::New(api::Settings{.APIBase = url}, "test");
  // Moves the order from preparing to ready and ties it to the folder with the part. As a control
  // endpoint it needs no token, hence the client without one.
  auto ready = ctl->Post("/_fake/exports/ready", json{{"volume_id", id}, {"dir", dir.path()}});
  ASSERT_TRUE(ready) << ready.error().text();
  auto job = c->Get(base + "/export");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ((**job)["state"], "ready");
  // The order named no scheme; this is the one in the manifest inside the zip.
  EXPECT_EQ((**job)["scheme"], "recipient");
  EXPECT_EQ((**job)["parts"], json::array({part}));
  const std::string link = (**job)["link"].get<std::string>();
  EXPECT_THAT(link, ::testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+/dl/[0-9]+/"));

  // The download reads the listing and the part over HTTPS, trusting the CA
  // the program printed; a part begun earlier resumes with a range.
  http::Options ho;
  ho.httpsOnly = true;
  // The option takes the PEM text itself, not a path, so the file is read first. The check below
  // stops the test early if nothing could be read.
  ho.extraCAs = testsupport::readFile(ca);
  ASSERT_FALSE(ho.extraCAs.empty()) << ca;
  http::Client client(ho);
  testsupport::TempDir to("vorn-fake-dl-to");
  const std::string whole = testsupport::readFile(dir / part);
  // Leaves the first 1000 bytes under the ".part" name, as an interrupted download would. The
  // transfer should continue at offset 1000, which the note checked below confirms.
  testsupport::writeFile(to / (part + ".part"), whole.substr(0, 1000));
  exports::DownloadReport report;
  std::vector<std::string> notes;
  auto st = exports::Download({}, client, link, to.path(), {}, [&](const std::string& m) { notes.push_back(m); }, report);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(report.listing.volume, "docs");
  EXPECT_EQ(report.listing.export_id, "0123abcd89abcdef");
  EXPECT_EQ(report.listing.scheme, "recipient");
  EXPECT_EQ(report.listing.presentation_type, "nfs");
  EXPECT_EQ(report.fetched, 1);
  // Comparing all bytes shows that the old 1000 and the fetched rest were joined without a gap or
  // an overlap.
  EXPECT_EQ(testsupport::readFile(to / part), whole);
  EXPECT_THAT(notes, ::testing::Contains(::testing::HasSubstr("resuming at 1000 bytes")));

  // Removing the copy ends its link.
  ASSERT_TRUE(c->Delete(base + "/export"));
  // Uses the same link that worked before the DELETE, so the failure comes from the removal of the
  // copy.
  auto gone = exports::Fetch({}, client, link);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text(), ::testing::HasSubstr("this link is not valid any more"));
  EXPECT_TRUE(program.stop());
}

}  // namespace
}  // namespace vorn::fakes
