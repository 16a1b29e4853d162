// vorn admin hubs end to end: the built program against the fake control
// plane's hub routes, with standard input /dev/null, a pipe or a terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/fakes/control_plane/hub_routes.hpp"
#include "tests/support/vorn.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vorn {
namespace {

using fakes::FakeControlPlane;
using fakes::HubRoutes;
using json = nlohmann::json;
using testsupport::Proc;
using testsupport::Stdin;

// Each test gets its own fake control plane, hub routes and temporary directory, so no hub, saved
// profile or request carries over from another test. A test fills the fake, runs the program
// through vorn(), then compares the exit code, both output streams and what the fake received.
class AdminHubsE2E : public ::testing::Test {
 protected:
  // The last argument makes tok-op an operator and tok-cust a plain customer. A failed ASSERT in
  // SetUp keeps the test body from running, so no test talks to a fake that did not start.
  void SetUp() override {
    fake.addUser("tok-op", "ops@example.com", true);
    fake.addUser("tok-cust", "cust@example.com", false);
    ASSERT_TRUE(fake.start());
  }
  void TearDown() override { fake.stop(); }

  // vorn as the operator (VORN_TOKEN), or with the given environment entries.
  Proc vorn(const std::vector<std::string>& args, Stdin in = Stdin::Null, const std::string& input = "",
            const std::vector<std::string>& env = {"VORN_TOKEN=tok-op"}) {
    // The temporary directory is where the program finds its saved profile: tests write the file
    // config there. With an empty env list no VORN_TOKEN is passed and that profile supplies the
    // token.
    return testsupport::runVorn({VORN_BIN, dir.path(), fake.url()}, args, env, in, input);
  }

  // The requests that reached the fake, but for the hub list lookups.
  std::vector<std::string> sent() {
    // Commands that take a hub first fetch the list to resolve it. Leaving out exactly that GET
    // lets a test state just the request that matters; a POST to the same target, as add sends, is
    // kept. Tests that must prove that not even the lookup happened use fake.journal() instead.
    std::vector<std::string> out;
    for (const auto& r : fake.journal())
      if (r.target != "/v1/admin/hubs" || r.method != "GET") out.push_back(r.method + " " + r.target);
    return out;
  }

  // The order matters: hubs is built from fake, so it must be declared after it, and it is then
  // destroyed before it.
  testsupport::TempDir dir{"vorn-admin"};
  FakeControlPlane fake;
  HubRoutes hubs{fake};
};

// ---------------------------------------------------------------- list, replication, who may

TEST_F(AdminHubsE2E, ListAndReplication) {
  hubs.add({{"name", "hub-a"}, {"address", "a.example.com"}, {"role", "primary"}, {"onboard_state", "ok"},
            {"last_health_ok", true}, {"enabled", true}, {"lag_s", 0}, {"wg_peers", 2}, {"wg_peers_recent", 2}});
  hubs.setReplication(json::array({{{"name", "hub-a"}, {"role", "primary"}}}));

  Proc r = vorn({"admin", "hubs", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The table is compared to the byte, with the padding after the last filled column. A lag of 0
  // is printed as 0, while a column without a value, here FREE, stays blank.
  EXPECT_EQ(r.out,
            "ID  NAME   ADDRESS        ROLE     BUILD  HEALTH  SERVING  ENABLED  LAG S  FREE\n"
            "1   hub-a  a.example.com  primary  ok     ok      2/2      yes      0      \n");
  EXPECT_EQ(r.err, "");

  // The singular hub works like hubs. The reply is compared as parsed JSON, so layout and key
  // order do not count.
  r = vorn({"admin", "hub", "replication", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"hubs": [{"name": "hub-a", "role": "primary"}]})"));
  // The list command above also reached the fake, but sent() leaves its GET out.
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /v1/admin/hubs/replication"});
}

TEST_F(AdminHubsE2E, WhoGetsTheOperatorMessage) {
  // The placeholder takes whoever was refused: the words "this token" or an e-mail. The format is
  // a run-time string, hence fmt::runtime at each use.
  const std::string operatorMessage =
      "operator commands are not available to {} -- `vorn admin` needs the operator account's token (`vorn auth "
      "whoami` shows `operator: yes`)\n";
  // A customer's token from the environment: no e-mail known.
  Proc r = vorn({"admin", "hubs", "list"}, Stdin::Null, "", {"VORN_TOKEN=tok-cust"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "vorn: " + fmt::format(fmt::runtime(operatorMessage), "this token"));

  // A saved customer profile names its e-mail.
  testsupport::writeFile(dir.path() + "/config",
                         json{{"api_base", fake.url()}, {"token", "tok-cust"}, {"email", "cust@example.com"},
                              {"operator", false}}
                             .dump(),
                         0600);
  // No token is passed here, so the one in the saved profile is used, and the message can name the
  // e-mail saved beside it.
  r = vorn({"admin", "hubs", "list"}, Stdin::Null, "", {});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "vorn: " + fmt::format(fmt::runtime(operatorMessage), "cust@example.com"));

  // A saved profile known to be an operator's: a 404 is the service's own
  // not-found, as it says it.
  testsupport::writeFile(dir.path() + "/config",
                         json{{"api_base", fake.url()}, {"token", "tok-op"}, {"email", "ops@example.com"},
                              {"operator", true}}
                             .dump(),
                         0600);
  fake.override(FakeControlPlane::Override::detailText(404, "no such job"));
  r = vorn({"admin", "hubs", "list"}, Stdin::Null, "", {});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "vorn: not found: no such job\n");
  // The same 404 for a token from the environment is not known to be an operator's.
  fake.override(FakeControlPlane::Override::detailText(404, "no such job"));
  // The saved profile from the step before is still there and holds this same token, so the
  // message names its e-mail, where the first case, with no profile saved, could only say "this
  // token".
  r = vorn({"admin", "hubs", "list"}, Stdin::Null, "", {"VORN_TOKEN=tok-op"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "vorn: " + fmt::format(fmt::runtime(operatorMessage), "ops@example.com"));
}


// ---------------------------------------------------------------- resolveHub

TEST_F(AdminHubsE2E, AHubIsTheFirstMatchInReplyOrder) {
  // Two references are ambiguous on purpose: "7" is the address of hub 3 and the id of hub 7, and
  // "b.example.com" is the address of hub 7 and the name of hub 9. In both the entry that comes
  // earlier in the reply wins.
  hubs.set(json::array({{{"id", 3}, {"name", "hub-a"}, {"address", "7"}},
                        {{"id", 7}, {"name", "hub-b"}, {"address", "b.example.com"}},
                        {{"id", 9}, {"name", "b.example.com"}, {"address", "c.example.com"}}}));
  struct Case {
    std::string ref, path;
  };
  for (const auto& c : std::vector<Case>{{"7", "/v1/admin/hubs/3/poll"},  // an address before an id
                                         {"hub-b", "/v1/admin/hubs/7/poll"},
                                         {"b.example.com", "/v1/admin/hubs/7/poll"},  // an address before a name
                                         {"9", "/v1/admin/hubs/9/poll"}}) {
    SCOPED_TRACE(c.ref);
    // Without this, sent() would still hold the polls of the earlier rows.
    fake.clearJournal();
    Proc r = vorn({"admin", "hubs", "poll", c.ref});
    ASSERT_EQ(r.code, 0) << r.err;
    // The message repeats the reference as it was typed, not the name or id it resolved to.
    EXPECT_EQ(r.out, "polled " + c.ref + ": ok\n");
    EXPECT_EQ(sent(), std::vector<std::string>{"POST " + c.path});
  }
  // Exact comparisons: no trimming, case matters.
  Proc r = vorn({"admin", "hubs", "poll", "HUB-A"});
  EXPECT_EQ(r.code, 4);
  // The known hubs are listed by name in reply order, so the last one is a name that looks like an
  // address.
  EXPECT_EQ(r.err, "vorn: no hub \"HUB-A\" (known: hub-a, hub-b, b.example.com)\n");
}

TEST_F(AdminHubsE2E, AHubIdIsNeverCoerced) {
  // The values are a fraction, a string, a missing id, a number far beyond any integer type, 2^64
  // - 1, which is above the signed 64-bit maximum, zero and a negative number. Rounding or
  // converting one of them could aim the action at a different hub.
  for (const json& id : {json(7.9), json("42"), json(nullptr), json(1e300), json(18446744073709551615ull), json(0),
                         json(-3)}) {
    SCOPED_TRACE(id.dump());
    json hub = {{"name", "hub-x"}, {"address", "x.example.com"}};
    // The null row stands for an entry with no id key at all, which the message reports as "none";
    // the others are quoted as JSON, so the string shows up as "42" with its quotes.
    if (!id.is_null()) hub["id"] = id;
    hubs.set(json::array({hub}));
    fake.clearJournal();
    Proc r = vorn({"admin", "hubs", "rescan", "hub-x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, fmt::format("vorn: hub \"hub-x\" has no usable id in the hub list ({}); nothing was sent\n",
                                 id.is_null() ? "none" : id.dump()));
    EXPECT_TRUE(sent().empty());
  }
  // A whole number written with a fraction is still that number.
  hubs.set(json::parse(R"([{"id": 12.0, "name": "hub-x"}])"));
  hubs.add({{"id", 12}, {"name", "shadow"}});  // so the fake knows hub 12
  Proc r = vorn({"admin", "hubs", "rescan", "hub-x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fake.last().path, "/v1/admin/hubs/12/rescan");
}

// ---------------------------------------------------------------- the action family

TEST_F(AdminHubsE2E, ActionBodiesAndMessages) {
  // Hubs added without an id are numbered from 1 in order, so hub-a is 1 and hub-b is 2 in the
  // paths below.
  hubs.add({{"name", "hub-a"}, {"address", "a.example.com"}, {"role", "primary"}});
  hubs.add({{"name", "hub-b"}, {"address", "b.example.com"}, {"role", "replica"}});
  struct Case {
    std::vector<std::string> args;
    std::string path, body, out;
  };
  // The rows mix names, addresses and ids as references, and the messages repeat the one given:
  // enable 2 answers "updated 2". A negative --accept-lag is left out of the body, so -5 sends the
  // same {} as no flag, while 120 is sent as accept_lag_s.
  for (const auto& c : std::vector<Case>{
           {{"promote", "hub-b", "--yes"}, "/v1/admin/hubs/2/promote", "{}",
            "promotion of hub-b started; follow with `vorn admin hubs promote-status`\n"},
           {{"promote", "hub-b", "--yes", "--accept-lag", "-5"}, "/v1/admin/hubs/2/promote", "{}", ""},
           {{"promote", "hub-b", "--yes", "--accept-lag", "120"}, "/v1/admin/hubs/2/promote",
            R"({"accept_lag_s":120})", ""},
           {{"demote", "hub-a", "--peer", "b.example.com", "--yes"}, "/v1/admin/hubs/1/demote",
            R"({"peer_host":"b.example.com"})", "demoted hub-a\n"},
           {{"accept-deletions", "hub-b", "--yes"}, "/v1/admin/hubs/2/accept-deletions", "null",
            "accepted deletions on hub-b\n"},
           {{"rescan", "hub-b"}, "/v1/admin/hubs/2/rescan", "null", "rescanned hub-b\n"},
           {{"onboard-revoke", "b.example.com"}, "/v1/admin/hubs/2/onboard-revoke", "null",
            "revoked onboarding key for b.example.com\n"},
           {{"enable", "2"}, "/v1/admin/hubs/2/enable", R"({"enabled":true})", "updated 2\n"},
           {{"enable", "hub-b", "--off"}, "/v1/admin/hubs/2/enable", R"({"enabled":false})", "updated hub-b\n"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fake.clearJournal();
    std::vector<std::string> args = {"admin", "hubs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Proc r = vorn(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // An empty out means the message is not compared: the two --accept-lag rows are about the body
    // alone.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    auto last = fake.last();
    EXPECT_EQ(last.method + " " + last.target, "POST " + c.path);
    // The raw text is compared, since it is what tells an empty object, {}, from the JSON text
    // null that the actions without parameters send.
    EXPECT_EQ(last.body, c.body);
  }

  // A reply's output text stands in for the message; a null output does not.
  fake.override({.method = "POST", .path = "/v1/admin/hubs/2/rescan", .body = R"({"output": "key unchanged\n"})"});
  Proc r = vorn({"admin", "hubs", "rescan", "hub-b"});
  EXPECT_EQ(r.out, "key unchanged\n");
  // With a null output and an empty detail the built-in message stands alone, without the colon
  // and text seen in "polled 7: ok".
  fake.override({.method = "POST", .path = "/v1/admin/hubs/2/poll", .body = R"({"output": null, "detail": "", "ok": true})"});
  r = vorn({"admin", "hubs", "poll", "hub-b"});
  EXPECT_EQ(r.out, "polled hub-b\n");
}

TEST_F(AdminHubsE2E, QuestionsComeBeforeAnythingIsSent) {
  hubs.add({{"name", "hub-a"}, {"role", "primary"}});
  fake.clearJournal();
  // An unknown hub: the question refuses first at a pipe; with --yes the lookup says so.
  Proc r = vorn({"admin", "hubs", "promote", "nope"}, Stdin::Pipe, "y\n");
  // The y waiting in the pipe is not taken as an answer: without a terminal only --yes confirms,
  // and the refusal exits with 5.
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err,
            "vorn: Promote nope to primary? Every appliance repoints to it. (add --yes to confirm non-interactively)\n");
  // The whole journal is checked here, as sent() would hide a hub list lookup, and the question
  // must come before even that.
  EXPECT_TRUE(fake.journal().empty());
  r = vorn({"admin", "hubs", "promote", "nope", "--yes"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "vorn: no hub \"nope\" (known: hub-a)\n");

  // demote checks --peer before it asks.
  fake.clearJournal();
  // A missing --peer is a usage error, exit 2, which shows that it was found before the question:
  // a pipe would otherwise have given the refusal with 5.
  r = vorn({"admin", "hubs", "demote", "hub-a"}, Stdin::Pipe, "y\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: --peer is required\n");
  // A host that starts with a hyphen is turned down, and --yes skips only the question, not this
  // check.
  r = vorn({"admin", "hubs", "demote", "hub-a", "--peer", "-x.example.com", "--yes"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: --peer \"-x.example.com\": a hostname or IP address\n");
  // On a terminal the question is really asked. It ends without a line break, so the answer n puts
  // "vorn: cancelled" on the same line of the expected text.
  r = vorn({"admin", "hubs", "accept-deletions", "hub-a"}, Stdin::Pty, "n\n");
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "Let hub-a's next data pass delete whatever the primary no longer has? [y/N] vorn: cancelled\n");
  // This covers the three runs since the journal was last cleared: the bad peers and the declined
  // question fetched nothing, not even the hub list.
  EXPECT_TRUE(fake.journal().empty());

  // remove asks after the lookup, so only the list was fetched.
  r = vorn({"admin", "hubs", "remove", "hub-a"}, Stdin::Pipe, "");
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "vorn: Remove hub hub-a? (add --yes to confirm non-interactively)\n");
  // An ASSERT, because the next line reads the first entry and must not run on an empty journal.
  ASSERT_EQ(fake.journal().size(), 1u);
  EXPECT_EQ(fake.journal()[0].target, "/v1/admin/hubs");
}

TEST_F(AdminHubsE2E, RemoveQueryAndSteps) {
  struct Case {
    std::vector<std::string> flags;
    std::string target;
  };
  // The flags are given as --wipe --force, yet the query comes out with force before wipe; without
  // flags there is no query string at all.
  for (const auto& c : std::vector<Case>{{{}, "/v1/admin/hubs/1"},
                                         {{"--wipe"}, "/v1/admin/hubs/1?wipe=1"},
                                         {{"--wipe", "--force"}, "/v1/admin/hubs/1?force=1&wipe=1"}}) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    // The list is set again for each row, so every removal finds hub-c as id 1 whatever the last
    // one did to the fake.
    hubs.set(json::array({{{"id", 1}, {"name", "hub-c"}}}));
    std::vector<std::string> args = {"admin", "hubs", "remove", "hub-c", "--yes", "-q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Proc r = vorn(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // The steps are the result: printed under -q too.
    EXPECT_EQ(r.out, "stop the hub's services on hub-c\ndrop hub-c from placement\nforget its host key\n");
    EXPECT_EQ(fake.last().method + " " + fake.last().target, "DELETE " + c.target);
    // The DELETE has an empty body, unlike a POST without parameters such as rescan, which sends
    // the text null.
    EXPECT_EQ(fake.last().body, "");
  }
  hubs.set(json::array({{{"id", 1}, {"name", "hub-c"}}}));
  Proc r = vorn({"admin", "hubs", "remove", "hub-c", "--yes", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["removed"], "hub-c");
}

TEST_F(AdminHubsE2E, PromoteStatus) {
  // No promotion was started in this test's fake, and asking is still a success: the state is
  // "none" and the exit code 0.
  Proc r = vorn({"admin", "hubs", "promote-status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "state: none\n");
}

// ---------------------------------------------------------------- a further hub

TEST_F(AdminHubsE2E, ScanAddBuild) {
  // With a primary already there, the hub added below is a further one: it gets id 2 and the
  // advice about onboard-key and build, not the text for a first hub.
  hubs.add({{"name", "hub-a"}, {"address", "a.example.com"}, {"role", "primary"}});
  Proc r = vorn({"admin", "hubs", "scan", "--address", "e.example.com", "--port", "2222"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "fingerprint: SHA256:fake-e.example.com\n"
            "address:     e.example.com\n"
            "key_type:    ssh-ed25519\n"
            "port:        2222\n");
  // The port goes out as a number. The add below gives no --port and sends 22.
  EXPECT_EQ(fake.last().body, R"({"address":"e.example.com","port":2222})");

  // With the checked fingerprint: no scan, no question.
  fake.clearJournal();
  r = vorn({"admin", "hubs", "add", "--name", "hub-e", "--address", "e.example.com", "--fingerprint",
            "SHA256:fake-e.example.com"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "added hub hub-e (id 2). If e.example.com has not run the block from `vorn admin hubs onboard-key "
            "--address e.example.com` yet, do that first (the primary cannot log in without it). Then: `vorn admin "
            "hubs build hub-e`\n");
  // A single POST and no scan request: a fingerprint given by the caller is used as it is.
  EXPECT_EQ(sent(), std::vector<std::string>{"POST /v1/admin/hubs"});
  EXPECT_EQ(fake.last().bodyJSON(), json::parse(R"({"name": "hub-e", "address": "e.example.com", "port": 22,
                                                    "fingerprint": "SHA256:fake-e.example.com"})"));

  // build sends both switches; build-status gives the hint of its state.
  fake.clearJournal();
  r = vorn({"admin", "hubs", "build", "hub-e"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "build of hub-e started from the primary; follow with `vorn admin hubs build-status hub-e`\n");
  // Switches that were not given are sent as false rather than left out.
  EXPECT_EQ(fake.last().body, R"({"force":false,"rebuild":false})");
  r = vorn({"admin", "hubs", "build-status", "hub-e"});
  EXPECT_EQ(r.out, "state: running\nstep:  1\ntotal: 12\nphase: preflight\nstill building; run this again\n");
  // setBuild takes the hub's id, and hub-e is 2. The new state also changes the hint, from "still
  // building" to "built and enabled".
  hubs.setBuild(2, {{"state", "ok"}});
  r = vorn({"admin", "hubs", "build-status", "hub-e", "-o", "json"});
  // JSON output is the reply alone, so it stays parseable; the plain format below prints
  // tab-separated fields and does add the hint.
  EXPECT_EQ(r.out, "{\n  \"state\": \"ok\"\n}\n");
  r = vorn({"admin", "hubs", "build-status", "hub-e", "-o", "plain"});
  EXPECT_EQ(r.out, "state\tok\nbuilt and enabled; `vorn admin hubs list` shows its lag\n");
}

TEST_F(AdminHubsE2E, TheHostKeyIsLookedAtBeforeItIsPinned) {
  const std::vector<std::string> add = {"admin", "hubs", "add", "--name", "hub-a", "--address", "a.example.com"};
  // Each call copies the common arguments before it appends, so the flags of one case never leak
  // into the next.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = add;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // An empty fingerprint pins nothing.
  Proc r = vorn(with({"--fingerprint", ""}));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: --fingerprint is empty: pass the host key fingerprint that scan showed\n");
  EXPECT_TRUE(fake.journal().empty());

  // --yes without a terminal cannot look at the key: nothing is sent.
  r = vorn(with({"--yes"}), Stdin::Pipe, "y\n");
  // Exit 2 and not 5: here --yes was given, so what is missing is the fingerprint, not a
  // confirmation. The y in the pipe changes nothing.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "vorn: --fingerprint is required without a terminal: a host key is a hub's only proof of identity, and "
            "--yes does not look at it (`vorn admin hubs scan --address a.example.com` shows it)\n");
  EXPECT_TRUE(fake.journal().empty());

  // Without --yes at a pipe: the usual refusal.
  r = vorn(add, Stdin::Pipe, "y\n");
  EXPECT_EQ(r.code, 5);
  // The fake's hubs are checked here and not its journal, so this says that nothing was
  // registered, whether or not a scan was made.
  EXPECT_TRUE(hubs.hubs().empty());

  // A scan that finds no key registers nothing.
  hubs.setFingerprint("a.example.com", "");
  // The terminal would answer y, but the expected text holds no question: a scan without a
  // fingerprint fails with 1 before there is anything to ask.
  r = vorn(add, Stdin::Pty, "y\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vorn: the scan of a.example.com returned no host key fingerprint; nothing was pinned\n");
  EXPECT_TRUE(hubs.hubs().empty());

  // At a terminal the key is shown and asked about, --yes or not.
  hubs.setFingerprint("a.example.com", "SHA256:abc");
  // --yes does not stand in for looking at the key: the question still appears, and n cancels with
  // 5.
  r = vorn(with({"--yes"}), Stdin::Pty, "n\n");
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "Trust a.example.com with SSH key SHA256:abc? [y/N] vorn: cancelled\n");
  EXPECT_TRUE(hubs.hubs().empty());
  r = vorn(add, Stdin::Pty, "y\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // The first hub becomes the primary and gets id 1. That also shows that the declined and failed
  // attempts above used up no id.
  EXPECT_EQ(r.out,
            "added hub hub-a (id 1) as the primary. If a.example.com is not built yet: `vorn admin hubs bootstrap "
            "--address a.example.com`; if it is: `vorn admin hubs poll hub-a`\n");
  // What is registered is the fingerprint the question showed.
  EXPECT_EQ(fake.last().bodyJSON()["fingerprint"], "SHA256:abc");

  // set-address re-pins the same way.
  hubs.setFingerprint("192.0.2.20", "");
  fake.clearJournal();
  // The old address was pinned earlier, but a new address needs its own key. The scan is the last
  // request sent, so hub-a keeps its address when no key is found.
  r = vorn({"admin", "hubs", "set-address", "hub-a", "192.0.2.20"}, Stdin::Pty, "y\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vorn: the scan of 192.0.2.20 returned no host key fingerprint; nothing was pinned\n");
  EXPECT_EQ(sent(), std::vector<std::string>{"POST /v1/admin/hubs/scan"});
  hubs.setFingerprint("192.0.2.20", "SHA256:new");
  // As with add, --yes at a pipe is a usage error, even though the fake now has a key to show.
  r = vorn({"admin", "hubs", "set-address", "hub-a", "192.0.2.20", "--yes"}, Stdin::Pipe, "");
  EXPECT_EQ(r.code, 2);
  r = vorn({"admin", "hubs", "set-address", "hub-a", "192.0.2.20", "--fingerprint", ""});
  EXPECT_EQ(r.code, 2);
  // The address is checked even with a fingerprint given. The message calls it --address although
  // it is a positional argument here.
  r = vorn({"admin", "hubs", "set-address", "hub-a", "192.0.2..20", "--fingerprint", "SHA256:new"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: --address \"192.0.2..20\": a hostname or IP address\n");
  // The full word yes is accepted as well as y.
  r = vorn({"admin", "hubs", "set-address", "hub-a", "192.0.2.20"}, Stdin::Pty, "yes\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Move hub-a to 192.0.2.20, whose SSH key is SHA256:new? [y/N] ");
  EXPECT_EQ(r.out, "hub-a moved to 192.0.2.20 and re-pinned\n");
  // Address and fingerprint travel in one request, so the hub is not left with the new address and
  // the old key.
  EXPECT_EQ(fake.last().body, R"({"address":"192.0.2.20","fingerprint":"SHA256:new"})");
}

TEST_F(AdminHubsE2E, AddressesAreCheckedBeforeTheyAreSent) {
  // The rows hold an empty label, a bracketed IPv6 address, a leading hyphen, a leading dot, a
  // space, a slash and a question mark. The last two matter most for bootstrap-status and
  // bootstrap-forget, which put the address in the URL path, where such a character would change
  // the target.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"scan", "--address", "a..example.com"},
           {"add", "--name", "x", "--address", "[::1]", "--fingerprint", "SHA256:x"},
           {"preflight", "--address", "-a.example.com"},
           {"onboard-key", "--address", ".a.example.com"},
           {"bootstrap", "--address", "a b"},
           {"bootstrap-status", "--address", "a/b"},
           {"bootstrap-forget", "--address", "a?b"},
       }) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> full = {"admin", "hubs"};
    full.insert(full.end(), args.begin(), args.end());
    Proc r = vorn(full);
    EXPECT_EQ(r.code, 2);
    // Position 0 makes this a prefix test; the rest of the message quotes the address and differs
    // by row.
    EXPECT_EQ(r.err.find("vorn: --address "), 0u) << r.err;
  }
  // onboard-key is not in this list because it also works without an address, with a placeholder
  // in its text.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"scan"}, {"preflight"}, {"bootstrap"}, {"bootstrap-status"}, {"bootstrap-forget"}}) {
    std::vector<std::string> full = {"admin", "hubs"};
    full.insert(full.end(), args.begin(), args.end());
    Proc r = vorn(full);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "vorn: --address is required\n");
  }
  EXPECT_EQ(vorn({"admin", "hubs", "add", "--name", "x"}).err, "vorn: --name and --address are required\n");
  // One check for all the runs above: the journal was never cleared in this test, so none of them
  // sent a request.
  EXPECT_TRUE(fake.journal().empty());

  Proc r = vorn({"admin", "hubs", "preflight", "--address", "e.example.com", "--rebuild"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "PASS dns e.example.com\nPASS udp 51820\nPASS disk\n");
  EXPECT_EQ(fake.last().body, R"({"address":"e.example.com","rebuild":true})");
}

TEST_F(AdminHubsE2E, OnboardKeyPasteBlock) {
  const std::string prep = "sudo tee /etc/sudoers.d/quillard <<'EOF'\nquillard ALL=(ALL) NOPASSWD:ALL\nEOF";
  // {0} stands for the address and is filled in many times from one argument. prep is joined in
  // before the text is formatted, so a brace in it would be read as a placeholder.
  const std::string block =
      "# 1. On {0} (the NEW machine), as quillard, paste this as one block:\n" + prep +
      "\n"
      "\n"
      "# 2. DNS for {0} must point at it and UDP 51820 must reach it. Then, from here:\n"
      "vorn admin hubs preflight --address {0}            # --rebuild if it ran Vorn before\n"
      "vorn admin hubs add --name <name> --address {0}   # pins its host key\n"
      "vorn admin hubs build <name>                          # the primary installs it; build-status follows\n";
  // The block is the command's result, so -q does not silence it.
  Proc r = vorn({"admin", "hubs", "onboard-key", "--address", "e.example.com", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format(fmt::runtime(block), "e.example.com"));
  r = vorn({"admin", "hubs", "onboard-key"});
  // Without --address the block is still printed, with the literal <address> for the reader to
  // replace.
  EXPECT_EQ(r.out, fmt::format(fmt::runtime(block), "<address>"));
  r = vorn({"admin", "hubs", "onboard-key", "--key-only", "-q"});
  EXPECT_EQ(r.out, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFake onboard@hub-a\n");
  r = vorn({"admin", "hubs", "onboard-key", "-o", "plain"});
  // For this command the plain format is a JSON object too, and it carries the prep command
  // unformatted.
  EXPECT_EQ(json::parse(r.out)["prep_command"], prep);

  // An older control plane sends the key alone.
  fake.override({.method = "GET", .path = "/v1/admin/hubs/onboard-key", .body = R"({"pubkey": "ssh-ed25519 K"})"});
  // With only pubkey in the reply there is no block to build, so the key is printed, followed by
  // what to do with it by hand.
  r = vorn({"admin", "hubs", "onboard-key"});
  EXPECT_EQ(r.out,
            "ssh-ed25519 K\nthe control plane returned no paste block (API older than CLI 1.0.17); authorise this key "
            "on the new machine as quillard and give quillard passwordless sudo\n");
}

// ---------------------------------------------------------------- the first hub

TEST_F(AdminHubsE2E, BootstrapPasteBlockAndQuery) {
  const std::string block =
      "# 1. On a.example.com, as quillard, paste this as one block:\n"
      "echo 'ssh-ed25519 AAAAprovision a.example.com' >> ~/.ssh/authorized_keys\n"
      "\n"
      "# 2. Then, from here (the control plane logs in with that key, installs the hub, revokes the key\n"
      "#    and registers the hub as the primary under the name you give):\n"
      "vorn admin hubs bootstrap --address a.example.com --start --name <name>\n"
      "vorn admin hubs bootstrap-status --address a.example.com\n"
      "\n"
      "# 3. When the status is ok the hub is registered as the primary -- nothing to add:\n"
      "vorn admin hubs list\n";
  Proc r = vorn({"admin", "hubs", "bootstrap", "--address", "a.example.com", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, block);
  EXPECT_EQ(fake.last().target, "/v1/admin/hubs/bootstrap?address=a.example.com");
  r = vorn({"admin", "hubs", "bootstrap", "--rebuild", "--address", "a.example.com"});
  // The address comes first in the query although --rebuild was typed first; the parameter is left
  // out when the flag is absent, as above.
  EXPECT_EQ(fake.last().target, "/v1/admin/hubs/bootstrap?address=a.example.com&rebuild=true");

  // The by-hand section, and the notice of a build under way.
  fake.override({.method = "GET",
                 .path = "/v1/admin/hubs/bootstrap",
                 .body = R"({"prep_command": "P", "command": "make hub HOST=a.example.com",
                             "build": {"state": "failed"}})"});
  r = vorn({"admin", "hubs", "bootstrap", "--address", "a.example.com"});
  // Step 1 now holds the reply's own prep_command, "P", and everything from "# 2." on is taken
  // from the block above. The reply's command adds the by-hand part, and its build state adds the
  // last line.
  EXPECT_EQ(r.out,
            "# 1. On a.example.com, as quillard, paste this as one block:\nP\n\n" +
                block.substr(block.find("# 2.")) +
                "\n# By hand instead of 2, from a checkout of the repo on your own machine (your key on "
                "a.example.com):\nmake hub HOST=a.example.com\n"
                "a build for a.example.com is failed: `vorn admin hubs bootstrap-status --address a.example.com`\n");

  // A name that does not resolve: usage error in table format, the reply in JSON.
  r = vorn({"admin", "hubs", "bootstrap", "--address", "a.example.invalid"});
  // The table format turns the reply into a usage error and prints no block. JSON passes the reply
  // on with exit 0, so a script has to look at resolves itself.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "vorn: a.example.invalid does not resolve -- check the spelling; a key minted for the wrong name is one "
            "the build cannot use\n");
  r = vorn({"admin", "hubs", "bootstrap", "--address", "a.example.invalid", "-o", "json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json::parse(r.out)["resolves"], false);
}

TEST_F(AdminHubsE2E, BootstrapStartStatusForget) {
  Proc r = vorn({"admin", "hubs", "bootstrap", "--address", "a.example.com", "--start"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Without --name an empty name is sent, and the message below calls the hub "a", the first label
  // of a.example.com.
  EXPECT_EQ(fake.last().bodyJSON(), json::parse(R"({"address": "a.example.com", "rebuild": false, "name": ""})"));
  EXPECT_EQ(r.out,
            "bootstrap build started on a.example.com; when it finishes the hub registers itself as the primary, a. "
            "Follow with `vorn admin hubs bootstrap-status --address a.example.com`\n");

  r = vorn({"admin", "hubs", "bootstrap-status", "--address", "a.example.com"});
  EXPECT_EQ(r.out, "state: running\nstep:  1\ntotal: 9\nphase: install\n");
  // Here the address is part of the path, while the request for the paste block carries it in the
  // query.
  EXPECT_EQ(fake.last().target, "/v1/admin/hubs/bootstrap/a.example.com");

  hubs.setBootstrap("a.example.com",
                    {{"state", "ok"}, {"hub", {{"name", "hub-a"}, {"role", "primary"}, {"id", 1}}}});
  r = vorn({"admin", "hubs", "bootstrap-status", "--address", "a.example.com"});
  // Only the text from "built." on is compared, so the fields printed before it are left open. If
  // the word were missing, find would return npos and substr would throw, which fails the test.
  EXPECT_EQ(r.out.substr(r.out.find("built.")),
            "built. Registered as the primary `hub-a` (id 1) -- nothing to add: `vorn admin hubs list`, `vorn admin "
            "hubs poll hub-a`.\n");
  // Built: no paste block, the notice with the registered sentence.
  r = vorn({"admin", "hubs", "bootstrap", "--address", "a.example.com"});
  EXPECT_EQ(r.out,
            "a.example.com is built; its provisioning key was revoked there and deleted here. Registered as the "
            "primary `hub-a` (id 1) -- nothing to add: `vorn admin hubs list`, `vorn admin hubs poll hub-a`. To "
            "reinstall it from scratch: `vorn admin hubs bootstrap --address a.example.com --rebuild`\n");
  // No key and no finished build: an older control plane.
  hubs.setBootstrap("a.example.com", {{"state", "running"}});
  // The reply has neither a key nor a finished build, so neither the paste block nor the "is
  // built" notice applies, and the command fails with 1.
  fake.override({.method = "GET", .path = "/v1/admin/hubs/bootstrap", .body = R"({"build": {"state": "running"}})"});
  r = vorn({"admin", "hubs", "bootstrap", "--address", "a.example.com"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "vorn: the control plane returned no provisioning key for a.example.com -- an API older than CLI 1.0.15? "
            "use the dashboard's first-hub page\n");

  r = vorn({"admin", "hubs", "bootstrap-forget", "--address", "a.example.com"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "forgot bootstrap of a.example.com\n");
  EXPECT_EQ(fake.last().method + " " + fake.last().target, "DELETE /v1/admin/hubs/bootstrap/a.example.com");
}

}  // namespace
}  // namespace vorn
