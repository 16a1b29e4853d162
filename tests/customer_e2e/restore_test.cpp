// The built vorn against the fake control plane: restore points, restore and
// recovery volumes, views, history and snapshots, deleted volumes,
// rediscovery and resizing.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/customer_e2e/fixture.hpp"

namespace vorn {
namespace {

using RestoreE2E = CustomerE2E;

// ---------------------------------------------------------------- restore points and restore

TEST_F(RestoreE2E, RestorePointsSendTheSpanAsTyped) {
  // Without --since the command asks for 24h, both in the query it sends and in the line it
  // prints.
  auto p = vorn({"restore-points", "list", "backups"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "backups: 1 restore point(s) since 24h\n");
  EXPECT_EQ(fake.last().path, vol("/recovery-points"));
  EXPECT_EQ(fake.last().query, "since=24h");

  // rp is a short form of restore-points. The timestamp keeps its +02:00 offset and isn't
  // converted to UTC, so its colons and plus sign must be percent-encoded: a bare + in a query is
  // commonly decoded as a space.
  p = vorn({"rp", "list", "backups", "--since", "2026-09-20T08:00:00+02:00"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().query, "since=2026-09-20T08%3A00%3A00%2B02%3A00");

  // JSON: the reply itself.
  p = vorn({"restore-points", "list", "backups", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  // Reads a field that only the server's reply carries in this form, instead of comparing whole
  // text, so layout and further fields don't matter here.
  EXPECT_EQ(json::parse(p.out)["since"], "24h");

  // A bad span is refused before the volume is looked up.
  fake.clearJournal();
  // 3x has a number but no known unit. The empty journal below shows that not even the request
  // that turns a volume name into an id went out.
  p = vorn({"restore-points", "list", "backups", "--since", "3x"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: --since \"3x\": use an offset like 90m, 24h, 7d, or an ISO-8601 UTC timestamp\n");
  EXPECT_TRUE(fake.journal().empty());
}

// Follows one recovery volume through its life: restore creates it, both list forms show it,
// promote turns it into an ordinary volume, and after that the recovery list is empty. Each step
// relies on the state the fake kept from the step before.
TEST_F(RestoreE2E, RestoreThenPromoteMakesAVolume) {
  auto p = vorn({"restore", "backups", "6h", "--as", "backups-6h"});
  ASSERT_EQ(p.code, 0) << p.err;
  auto posts = requests("POST", vol("/restore"));
  ASSERT_EQ(posts.size(), 1u);
  // The offset travels as the text 6h. The client doesn't turn it into a point in time, so the
  // listings further down show 6h as well.
  EXPECT_EQ(posts[0].bodyJSON(), (json{{"timestamp", "6h"}, {"recovery_name", "backups-6h"}}));
  // The fake allots the id, so it is read back from its state. Taking begin() is sound because the
  // assertion above has established that one restore was posted, and the listing below shows no
  // other recovery.
  std::int64_t rid = fake.withState([](FakeControlPlane::State& s) { return s.recoveries.begin()->first; });
  EXPECT_EQ(p.out, fmt::format("restore of backups to 6h started as recovery volume backups-6h (id {})\n", rid));

  p = vorn({"recovery", "list"});
  ASSERT_EQ(p.code, 0) << p.err;
  // The spaces in this literal fit one-digit ids: the ID column is two wide plus a gap of two, so
  // a one-digit id is followed by three spaces. If the fixture or the fake hands out longer ids,
  // the padding here has to change too.
  EXPECT_EQ(p.out, fmt::format("ID  NAME        FROM VOLUME  POINT IN TIME  STATE      OWN DATA  STORED  SHARE\n"
                               "{}   backups-6h  {}            6h             hydrating  0%        0 B     backups-6h\n",
                               rid, backups));
  // Naming a volume switches to the path under that volume, and --refresh becomes refresh=1. Plain
  // output has the same cells as the table, separated by tabs and without a header.
  p = vorn({"recoveries", "list", "backups", "--refresh", "-o", "plain"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().path, vol("/recoveries"));
  EXPECT_EQ(fake.last().query, "refresh=1");
  EXPECT_EQ(p.out, fmt::format("{}\tbackups-6h\t{}\t6h\thydrating\t0%\t0 B\tbackups-6h\n", rid, backups));

  p = vorn({"recovery", "promote", std::to_string(rid), "--name", "backups-old"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("promoted recovery {} to volume backups-old\n", rid));
  // The flag is --name, but the field in the body is new_name.
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"new_name", "backups-old"}}));
  p = vorn({"volume", "list", "-o", "plain"});
  // The tab closes the name cell, so a longer name that merely starts with backups-old would not
  // match.
  EXPECT_NE(p.out.find("backups-old\t"), std::string::npos) << p.out;

  // Nothing left: a notice in table form, nothing under -q, the reply in JSON.
  EXPECT_EQ(vorn({"recovery", "list"}).out, "no recovery volumes\n");
  EXPECT_EQ(vorn({"recovery", "list", "-q"}).out, "");
  EXPECT_EQ(json::parse(vorn({"recovery", "list", "-o", "json"}).out), (json{{"recoveries", json::array()}}));
}

TEST_F(RestoreE2E, RestoreAndRecoveryRefuseBadInputBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Exit codes by kind of refusal: 4 for a volume that doesn't exist, 2 for a bad or missing
  // argument, 5 for a question nobody confirmed. Some rows have two faults to pin which is
  // reported first: promote abc without --name complains about the flag, and only once that is
  // given about the id.
  const std::vector<Case> cases = {
      // The missing volume is reported before the missing flag.
      {{"restore", "nothere", "6h"}, 4, "vorn: no volume named \"nothere\" (yours: backups)\n"},
      {{"restore", "backups", "6h"}, 2, "vorn: --as <name> is required: the name of the new recovery volume\n"},
      {{"restore", "backups", "yesterday", "--as", "x"},
       2,
       "vorn: cannot read time \"yesterday\": use an ISO-8601 UTC timestamp like 2026-09-20T08:00:00Z, or an offset "
       "back from now like 90s, 45m, 6h, 2d\n"},
      {{"recovery", "promote", "abc"}, 2, "vorn: --name is required\n"},
      {{"recovery", "promote", "abc", "--name", "ok"},
       2,
       "vorn: vorn recovery promote wants a numeric id, not \"abc\" (list them first)\n"},
      {{"recovery", "delete", "4"}, 5, "vorn: Delete recovery volume 4? (add --yes to confirm non-interactively)\n"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the check at the end of the loop covers this run alone.
    fake.clearJournal();
    auto p = vorn(c.args);
    EXPECT_EQ(p.code, c.code) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(p.err, c.err);
    // Only changing requests are ruled out. The journal as a whole may hold reads, since the
    // unknown volume can be reported only after asking for the list.
    EXPECT_TRUE(requests("POST").empty() && requests("DELETE").empty()) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(RestoreE2E, RecoveryDeleteSendsTheIdOnYes) {
  ASSERT_EQ(vorn({"restore", "backups", "2026-09-20T08:00:00Z", "--as", "r1"}).code, 0);
  std::int64_t rid = fake.withState([](FakeControlPlane::State& s) { return s.recoveries.begin()->first; });
  // --yes stands in for the answer to the question that ended with exit 5 in the table above.
  auto p = vorn({"recovery", "delete", std::to_string(rid), "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("deleted recovery {}\n", rid));
  EXPECT_EQ(fake.last().method, "DELETE");
  // A recovery is addressed by its own id, with no volume in the path.
  EXPECT_EQ(fake.last().path, fmt::format("/v1/recoveries/{}", rid));
}

// ---------------------------------------------------------------- views

TEST_F(RestoreE2E, ViewsOpenReleaseForgetPrune) {
  // Views go from open to closed with release, and leave the list with forget or prune. The steps
  // depend on each other: each expected listing is what the earlier commands left behind.
  auto p = vorn({"view", "list", "backups"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "no views; open one with `vorn view open backups <time> --name <name>`\n");
  EXPECT_EQ(vorn({"view", "list", "backups", "-q"}).out, "");

  p = vorn({"view", "open", "backups", "2h", "--name", "two-hours-ago"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "view two-hours-ago is open at 2h\n");
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"timestamp", "2h"}, {"name", "two-hours-ago"}}));
  // A second view, so that release and forget can be seen to touch the named one and leave the
  // other alone.
  ASSERT_EQ(vorn({"view", "open", "backups", "2026-09-20T08:00:00Z", "--name", "old"}).code, 0);

  p = vorn({"view", "list", "backups"});
  EXPECT_EQ(p.out,
            "NAME           POINT IN TIME         STATE  SHARE          ACCESS\n"
            "two-hours-ago  2h                    open   two-hours-ago  nfs /views/two-hours-ago\n"
            "old            2026-09-20T08:00:00Z  open   old            nfs /views/old\n");

  p = vorn({"view", "release", "backups", "old"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "view old released\n");
  EXPECT_EQ(fake.last().path, vol("/views/old/release"));
  // Release changes only the state cell: the closed view keeps its row, share and access until it
  // is forgotten.
  EXPECT_EQ(vorn({"view", "list", "backups", "-o", "plain"}).out,
            "two-hours-ago\t2h\topen\ttwo-hours-ago\tnfs /views/two-hours-ago\n"
            "old\t2026-09-20T08:00:00Z\tclosed\told\tnfs /views/old\n");

  p = vorn({"view", "forget", "backups", "old"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().path, vol("/views/old/forget"));
  EXPECT_EQ(vorn({"view", "list", "backups", "-o", "plain"}).out,
            "two-hours-ago\t2h\topen\ttwo-hours-ago\tnfs /views/two-hours-ago\n");

  // Prune asks nothing, also without --yes.
  ASSERT_EQ(vorn({"view", "release", "backups", "two-hours-ago"}).code, 0);
  // Prune counts closed views only. The view old was already forgotten and two-hours-ago has just
  // been released, which makes the count 1.
  p = vorn({"view", "prune", "backups"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "forgot 1 closed view(s)\n");
  EXPECT_EQ(json::parse(vorn({"view", "list", "backups", "-o", "json"}).out), (json{{"views", json::array()}}));
}

TEST_F(RestoreE2E, ViewCellsFollowTheRecord) {
  // Writes records straight into the fake's state, because view open would not produce such odd
  // fields.
  fake.withState([&](FakeControlPlane::State& s) {
    s.views[backups] = {
        {{"name", "a"}, {"point_in_time", "t"}, {"open", "true"}, {"share", "s"}, {"iscsi_target", "iqn.x"}},
        {{"name", "b"}, {"open", true}, {"nfs_pseudo", ""}},
    };
  });
  // Record a has open as the string "true", not the boolean, so it reads as closed; its
  // iscsi_target gives the access cell "iscsi iqn.x". Record b has the boolean and is open; its
  // missing time and share and its empty nfs_pseudo leave empty cells, but the tabs stay, so the
  // columns keep their places.
  EXPECT_EQ(vorn({"view", "list", "backups", "-o", "plain"}).out, "a\tt\tclosed\ts\tiscsi iqn.x\nb\t\topen\t\t\n");
}

TEST_F(RestoreE2E, ViewNameIsCheckedBeforeAnything) {
  for (const std::string name : {"a/b", "a b"}) {
    fake.clearJournal();
    // The second argument false runs the command without being signed in. Exit 2 instead of 3
    // therefore shows that the name check comes before the sign-in check. The name becomes a path
    // segment in /views/<name>/release, where a slash would address something else.
    auto p = vorn({"view", "release", "backups", name}, false);
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.err, fmt::format("vorn: view name \"{}\": letters, digits, - and _ only, 1 to 64 characters\n", name));
    EXPECT_TRUE(fake.journal().empty());
  }
  // open checks its name after the volume lookup, and wants one.
  auto p = vorn({"view", "open", "backups", "2h"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: --name is required (one word; it becomes the mount name)\n");
  // Only POST is checked here, because the volume lookup has already happened by the time the
  // missing name is noticed.
  EXPECT_TRUE(requests("POST").empty());
}

// ---------------------------------------------------------------- history and snapshots

TEST_F(RestoreE2E, HistoryPolicyAndSnapshots) {
  // The policy is sent as the text that was typed, with 1.5 showing that fractions are accepted,
  // and show prints the same text back.
  auto p = vorn({"history", "set", "backups", "1.5,36,14,8,12,3"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "backups: history policy set to 1.5,36,14,8,12,3\n");
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"policy", "1.5,36,14,8,12,3"}}));
  EXPECT_EQ(vorn({"history", "show", "backups"}).out, "1.5,36,14,8,12,3\n");

  // A bad policy: exit 2 before the volume is looked up.
  fake.clearJournal();
  // Two faults at once: five numbers instead of six, and a volume that doesn't exist. Exit 2
  // instead of 4 shows that the policy is checked first.
  p = vorn({"history", "set", "nothere", "30,36,14,8,12"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err,
            "vorn: policy \"30,36,14,8,12\": six comma-separated numbers, e.g. 30,36,14,8,12,3 (see `vorn history set "
            "--help`)\n");
  EXPECT_TRUE(fake.journal().empty());
  // Not signed in wins over everything.
  EXPECT_EQ(vorn({"history", "set", "backups", "x"}, false).code, 3);

  p = vorn({"snapshot", "create", "backups"});
  ASSERT_EQ(p.code, 0) << p.err;
  // Without --label the field is still sent, as an empty string.
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"label", ""}}));
  // The tab is outside the allowed characters, and the message shows it escaped as \t so that it
  // can be seen.
  p = vorn({"snapshot", "create", "backups", "--label", "before\tupgrade"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: --label \"before\\tupgrade\": letters, digits, space, . _ and - only, up to 128 characters\n");

  // A reply with neither output nor raw prints as JSON, whatever the format.
  fake.override({.method = "POST", .path = vol("/snapshots"), .body = R"({"id":7})"});
  // The overridden reply has just an id, so there is no text to print and -o plain falls back to
  // indented JSON.
  p = vorn({"snapshot", "create", "backups", "--label", "v1", "-o", "plain"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "{\n  \"id\": 7\n}\n");
}

// ---------------------------------------------------------------- deleted volumes

TEST_F(RestoreE2E, DeletedVolumesListRestorePurge) {
  // With nothing deleted, plain output still prints the notice, unlike -q, which prints nothing.
  auto p = vorn({"volume", "deleted", "list"});
  EXPECT_EQ(p.out, "no deleted volumes\n");
  EXPECT_EQ(vorn({"volume", "deleted", "list", "-o", "plain"}).out, "no deleted volumes\n");
  EXPECT_EQ(vorn({"volume", "deleted", "list", "-q"}).out, "");
  EXPECT_EQ(json::parse(vorn({"volume", "deleted", "list", "-o", "json"}).out),
            (json{{"deleted_volumes", json::array()}}));
  EXPECT_EQ(fake.last().query, "");

  ASSERT_EQ(vorn({"volume", "delete", "backups", "--yes"}).code, 0);
  // Fixes the deletion time, which the expected table needs to be constant, and adds a second
  // record with no presentation type. That record takes the first user's tenant id so that it
  // belongs to the same account as backups.
  fake.withState([&](FakeControlPlane::State& s) {
    s.deleted[backups]["deleted_at"] = "2026-09-20T08:00:00Z";
    s.deleted[backups]["encryption"] = "customer";
    s.deleted[900] = {{"id", 900}, {"name", "old"}, {"size_bytes", 1000000000}, {"presentation_type", ""},
                      {"encryption", "customer"}, {"deleted_at", "2026-01-01"}, {"tenant_id", s.users[0].tenantId}};
  });
  p = vorn({"volume", "deleted", "list", "--usage"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().query, "usage=1");
  // Sizes use decimal units: 1000000000 bytes is 1.0 GB. The type cell adds "encrypted" to a known
  // type, but an empty type shows as a bare dash even though that record is encrypted too.
  EXPECT_EQ(p.out, fmt::format("NAME     SIZE      TYPE            DELETED               ID\n"
                               "backups  107.4 GB  nfs, encrypted  2026-09-20T08:00:00Z  {}\n"
                               "old      1.0 GB    -               2026-01-01            900\n",
                               backups));

  // Restore: --type is checked before the token; a recorded type stays.
  p = vorn({"volume", "deleted", "restore", "900", "--type", "none"}, false);
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: --type \"none\": use smb, nfs or iscsi\n");
  p = vorn({"volume", "deleted", "restore", "abc"}, false);
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: vorn volume deleted restore wants a numeric id, not \"abc\" (list them first)\n");
  // The type is trimmed and lower-cased before it is checked and sent, so " NFS " arrives as nfs.
  p = vorn({"volume", "deleted", "restore", "900", "--type", " NFS "});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().path, "/v1/volumes/deleted/900/restore");
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"presentation_type", "nfs"}}));
  EXPECT_EQ(p.out,
            "restored volume old\n"
            "Next: `vorn appliance deploy old --rebuild` and run the printed command. The delete revoked its "
            "appliance's identity, so an appliance started from its old state cannot connect; the state volume and "
            "the key file can stay.\n");
  EXPECT_EQ(vorn({"volume", "deleted", "restore", std::to_string(backups), "-q"}).out, "");
  // With no --type the body is an empty object, which leaves the recorded type to the service.
  EXPECT_EQ(fake.last().bodyJSON(), json::object());

  // A restore answered with another, live, volume is no restore of this one:
  // it fails, and nothing is advised for the other.
  fake.override({.method = "POST", .path = "/v1/volumes/deleted/900/restore", .body = R"({"id": 8, "name": "vault"})"});
  // The request names 900 and the reply names 8, so the command exits 1 with nothing on standard
  // output.
  p = vorn({"volume", "deleted", "restore", "900"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_NE(p.err.find("the service did not confirm POST /v1/volumes/deleted/900/restore"), std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("deploy"), std::string::npos) << p.err;
  // Later steps need the fake's own answers again.
  fake.clearOverrides();

  // Purge asks, also for the records only; a refusal sends nothing.
  ASSERT_EQ(vorn({"volume", "delete", "old", "--yes"}).code, 0);
  // Drops the set-up requests, so that the check for no DELETE covers just the two refused purges.
  fake.clearJournal();
  p = vorn({"volume", "deleted", "purge", "900"});
  EXPECT_EQ(p.code, 5);
  EXPECT_EQ(p.err,
            "vorn: Purge deleted volume 900? Every restore point is destroyed; this cannot be undone. (add --yes to "
            "confirm non-interactively)\n");
  // At a terminal the question is put and answered with n, which ends in the same exit 5 as having
  // no terminal to ask at.
  auto t = vornAtTerminal({"volume", "deleted", "purge", "900", "--records-only"}, "cannot be undone", "n\n");
  EXPECT_EQ(t.code, 5);
  EXPECT_TRUE(requests("DELETE").empty());
  t = vornAtTerminal({"volume", "deleted", "purge", "900", "--records-only"}, "cannot be undone", "y\n");
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "purged 900\n");
  // --records-only picks a longer path; a full purge, further down, ends at /data.
  EXPECT_EQ(fake.last().path, "/v1/volumes/deleted/900/data/records-only");

  // backups was restored earlier in this test, so it has to be deleted again before it can be
  // purged.
  ASSERT_EQ(vorn({"volume", "delete", "backups", "--yes"}).code, 0);
  p = vorn({"volume", "deleted", "purge", std::to_string(backups), "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().path, fmt::format("/v1/volumes/deleted/{}/data", backups));
  EXPECT_EQ(vorn({"volume", "deleted", "purge", "12345", "--yes"}).code, 4);
}

TEST_F(RestoreE2E, RediscoverSaysWhatItFound) {
  struct Case {
    std::string reply;
    std::string out;
  };
  // What was added decides the message first: row one also corrects x, yet the output doesn't
  // mention it. There, b gets a warning because its source is block0, while a, from a record, gets
  // none. With nothing added, corrected volumes are named, and only when both lists are empty does
  // it say nothing is new. Entries in known may be objects or strings.
  const std::vector<Case> cases = {
      {R"({"added":["a","b"],"source":{"a":"record","b":"block0"},"corrected":["x"],"known":[]})",
       "found 2 volume(s) in your storage (a, b), now under `vorn volume deleted list`: `vorn volume deleted restore "
       "<id>` the ones you want, then `vorn appliance deploy <volume> --rebuild`\n"
       "b: type not recorded, listed as smb -- restore with --type nfs|iscsi if that is what it was\n"},
      {R"({"added":[],"corrected":["x"],"known":[{"name":"y"}]})",
       "nothing new, but x now marked encrypted: the key file from the computer that ran it is needed at deploy\n"},
      {R"({"added":[],"corrected":[],"known":["y"]})", "nothing new: every volume in your storage is already listed\n"},
  };
  // An answer whose "added" is no list says nothing about the storage: the
  // rediscovery is done, and nothing is claimed of what it found.
  for (const char* silent : {R"({"added":"a","known":{}})", "{}"}) {
    fake.override({.method = "POST", .path = "/v1/volumes/rediscover", .body = silent});
    auto p = vorn({"volume", "rediscover"});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, "rediscovery done: `vorn volume deleted list` shows the volumes it found\n");
  }
  for (const auto& c : cases) {
    fake.override({.method = "POST", .path = "/v1/volumes/rediscover", .body = c.reply});
    auto p = vorn({"volume", "rediscover"});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(fake.last().body, "{}");
  }
  // JSON output passes on the whole reply, including source and corrected, which the text form
  // reduces or leaves out.
  fake.override({.method = "POST", .path = "/v1/volumes/rediscover", .body = cases[0].reply});
  EXPECT_EQ(json::parse(vorn({"volume", "rediscover", "-o", "json"}).out), json::parse(cases[0].reply));
}

// ---------------------------------------------------------------- resizing

TEST_F(RestoreE2E, GrowAndShrinkInWholeGiB) {
  // 200GB is 200000000000 bytes, or about 186.26 GiB, so the message offers the whole sizes on
  // either side, 186 and 187.
  auto p = vorn({"volume", "grow", "backups", "200GB"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err,
            "vorn: a volume grows and shrinks in whole GiB: \"200GB\" is not one -- use 186GiB or 187GiB\n");
  EXPECT_TRUE(requests("POST").empty());

  p = vorn({"volume", "grow", "backups", "200GiB"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().path, vol("/grow"));
  // The size goes out in bytes: 200 times 1073741824 is 214748364800.
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"size_bytes", 200 * GiB}}));

  // Shrink asks; at a pipe nothing is sent.
  fake.clearJournal();
  // Shrink asks where grow didn't, and the question repeats the size as typed.
  p = vorn({"volume", "shrink", "backups", "50GiB"});
  EXPECT_EQ(p.code, 5);
  EXPECT_EQ(p.err,
            "vorn: Shrink backups to 50GiB? The filesystem inside must already fit. (add --yes to confirm "
            "non-interactively)\n");
  EXPECT_TRUE(requests("POST").empty());
  p = vorn({"volume", "shrink", "backups", "50GiB", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"size_bytes", 50 * GiB}}));
  // --yes answers the question but doesn't skip the lookup, so an unknown volume still ends with
  // exit 4.
  EXPECT_EQ(vorn({"volume", "shrink", "nothere", "50GiB", "--yes"}).code, 4);
}

}  // namespace
}  // namespace vorn
