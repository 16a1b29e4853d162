// vorn volume compression, iscsi, reclaim and writeback end to end: one GET
// or one PUT per invocation with the body the flags ask for, and what each
// output format shows of the reply.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/settings_e2e/fixture.hpp"

namespace vorn::settingstest {
namespace {

using Sent = std::vector<std::string>;

// ---------------------------------------------------------------- compression

TEST_F(SettingsE2E, CompressionShowAndSet) {
  // The path carries the volume's id, which the fake handed out in SetUp, while the command is
  // given the name. The steps below build on one another: the change that gives only a level
  // expects deflate because the PUT before it stored deflate in the fake.
  const std::string path = fmt::format("/v1/volumes/{}/compression", files);
  Proc r = vorn({"volume", "compression", "files"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "volume:      files\ncompression: zstd level 3\n");
  // sent() drops the /v1/volumes lookup that turns the name into an id, so a single GET is all
  // that may be left here.
  EXPECT_EQ(sent(), Sent{"GET " + path});

  // The journal keeps growing across runs, so it is emptied before each run whose requests are
  // compared as a whole list.
  fake.clearJournal();
  // Level 0 is a real level: it has to appear in the body as "level":0 and not pass for a flag
  // that was left out. Compare --set lz4 below, where no level was typed and none is sent.
  r = vorn({"volume", "compression", "files", "--set", "deflate", "--level", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "volume:      files\ncompression: deflate level 0\nnew blocks use it from the appliance's next start\n");
  EXPECT_EQ(sent(), Sent{"PUT " + path + R"( {"compression":"deflate","level":0})"});

  // --level alone keeps the algorithm in effect.
  fake.clearJournal();
  r = vorn({"volume", "compression", "files", "--level", "9", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With -q the line about the appliance's next start is gone, while the rows of the setting stay.
  EXPECT_EQ(r.out, "volume:      files\ncompression: deflate level 9\n");
  // Order matters: the GET learns the algorithm in effect (deflate) and the PUT then repeats it
  // beside the new level. The parentheses are needed because a macro splits its arguments at
  // commas inside braces.
  EXPECT_EQ(sent(), (Sent{"GET " + path, "PUT " + path + R"( {"compression":"deflate","level":9})"}));

  // A reply that names no algorithm shows zstd level 3, and zstd is what a
  // level alone keeps (never an empty algorithm).
  fake.clearJournal();
  // The override is for GET alone. Its level 5 has to lose to the 7 from the flag, and the
  // algorithm it leaves out has to be filled in before the PUT.
  fake.override({.method = "GET", .path = path, .body = R"({"volume": "files", "level": 5})"});
  r = vorn({"volume", "compression", "files", "--level", "7", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sent(), (Sent{"GET " + path, "PUT " + path + R"( {"compression":"zstd","level":7})"}));
  // Both sides are parsed first, so key order and spacing do not count. In JSON the notice about
  // the next start is the field "applies" and not a line after the rows.
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"volume": "files", "compression": "zstd", "level": 7,
                                               "applies": "new blocks use it from the appliance's next start"})"));

  // --set alone sends no level; the service's refusal comes back as it is.
  fake.clearJournal();
  // vorn does not check the algorithm's name itself: lz4 goes out in the PUT, and the text after
  // the path in the error is the service's own. Nothing may reach stdout, where a script would
  // take it for a result.
  r = vorn({"volume", "compression", "files", "--set", "lz4"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("vorn: API error 422 on {}: compression must be zstd, deflate or off\n", path));
  EXPECT_EQ(sent(), Sent{"PUT " + path + R"( {"compression":"lz4"})"});
}

TEST_F(SettingsE2E, CompressionInUse) {
  const std::string path = fmt::format("/v1/volumes/{}/compression", files);
  // "off" has no use for a level, so the 4 in this reply must not be printed. Since restart_needed
  // is true, the closing sentence is built from in_use (zstd level 3) and the reply's "later" is
  // not shown.
  fake.override({.method = "PUT",
                 .path = path,
                 .body = R"({"volume": "files", "compression": "off", "level": 4, "restart_needed": true,
                            "in_use": {"compression": "zstd", "level": 3}, "applies": "later"})"});
  Proc r = vorn({"volume", "compression", "files", "--set", "off"});
  EXPECT_EQ(r.out,
            "volume:      files\ncompression: off\nthe appliance still uses zstd level 3 until it restarts (Restart "
            "appliance in the Vornvale app, or docker restart on its computer)\n");
  // Here nothing waits for a restart, so in_use gives only a short row. Neither object has a
  // level, and the output must then name the algorithm alone, without making up a number.
  fake.override({.method = "GET",
                 .path = path,
                 .body = R"({"volume": "files", "compression": "deflate", "restart_needed": false,
                            "in_use": {"compression": "deflate"}})"});
  r = vorn({"volume", "compression", "files", "-o", "plain"});
  EXPECT_EQ(r.out, "volume\tfiles\ncompression\tdeflate\nin use: deflate\n");
}

// ---------------------------------------------------------------- iSCSI

TEST_F(SettingsE2E, IscsiShowAndChange) {
  const std::string path = fmt::format("/v1/volumes/{}/iscsi", disks);
  Proc r = vorn({"volume", "iscsi", "disks"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "volume:      disks\n"
            "target:      iqn.2026-01.io.vornvale:disks\n"
            "portal:      127.0.0.1  (this computer only; set --portal for other machines)\n"
            "port:        3260\n"
            "lun:         0\n"
            "chap user:   vorn\n"
            "chap secret: s3cret-chap\n"
            "\n"
            "Linux:\n"
            "  iscsiadm -m discovery -t st -p 127.0.0.1\n"
            "  iscsiadm -m node -T iqn.2026-01.io.vornvale:disks --login\n"
            "\n"
            "Windows:\n"
            "  New-IscsiTargetPortal -TargetPortalAddress 127.0.0.1\n");
  EXPECT_EQ(sent(), Sent{"GET " + path});

  // One change: the flags typed after the volume's name and the exact JSON text the PUT must
  // carry.
  struct Case {
    std::vector<std::string> flags;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{{"--portal", "192.168.1.20"}, R"({"portal":"192.168.1.20"})"},
                                         {{"--portal", "192.168.1.20", "--clear-portal"}, R"({"portal":""})"},
                                         {{"--portal", ""}, R"({"portal":""})"},
                                         {{"--no-chap"}, R"({"chap":false})"},
                                         {{"--chap", "--portal=10.0.0.9"}, R"({"chap":true,"portal":"10.0.0.9"})"}}) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    fake.clearJournal();
    std::vector<std::string> args = {"volume", "iscsi", "disks", "-q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = vorn(args);
    // A failed ASSERT leaves the whole test, not just this round, so later cases do not run on a
    // state that an earlier one failed to set.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sent(), Sent{"PUT " + path + " " + c.body});
  }
  // The last change left CHAP on and the portal set; turn CHAP off and look.
  r = vorn({"volume", "iscsi", "disks", "--no-chap", "-o", "plain"});
  // The portal from the last case shows that --no-chap did not reset it. It replaces the address
  // in both command blocks, and the "this computer only" hint is gone. With CHAP off the user
  // becomes "-" and the secret's row turns into a warning.
  EXPECT_EQ(r.out,
            "volume\tdisks\ntarget\tiqn.2026-01.io.vornvale:disks\nportal\t10.0.0.9\nport\t3260\nlun\t0\nchap "
            "user\t-\nchap secret\tnone: CHAP is OFF, anyone who reaches the portal can log in (--chap turns it back "
            "on)\n\nLinux:\n  iscsiadm -m discovery -t st -p 10.0.0.9\n  iscsiadm -m node -T "
            "iqn.2026-01.io.vornvale:disks --login\n\nWindows:\n  New-IscsiTargetPortal -TargetPortalAddress 10.0.0.9\n");

  // Both switches: refused after the lookup, before any iSCSI request.
  fake.clearJournal();
  r = vorn({"volume", "iscsi", "disks", "--chap", "--no-chap"});
  // Exit code 2 is for a command line that vorn itself refuses; a refusal by the service, as for
  // the file volume below, gives 1.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: --chap and --no-chap together: pick one\n");
  EXPECT_TRUE(sent().empty());
  // A file volume has no target to change.
  r = vorn({"volume", "iscsi", "files", "--no-chap"});
  EXPECT_EQ(r.code, 1);
  // The type of the volume is not checked by vorn: the request goes out and the message is the
  // service's 409.
  EXPECT_EQ(r.err, fmt::format("vorn: API error 409 on /v1/volumes/{}/iscsi: not an iSCSI volume\n", files));
}

TEST_F(SettingsE2E, IscsiSecretAndNotes) {
  const std::string path = fmt::format("/v1/volumes/{}/iscsi", disks);
  // A reply with gaps. CHAP is on but the password is empty, so the secret's row must say where to
  // find it instead of showing a blank. The absent target, port and lun leave their rows empty,
  // the empty Windows list drops its heading, and each note gets its own line.
  fake.override({.method = "GET",
                 .path = path,
                 .body = R"({"volume": "disks", "chap": true, "chap_user": "u", "chap_password": "",
                            "portal": "10.0.0.9", "portal_is_set": true, "commands": {"linux": ["a", "b"],
                            "windows": []}, "notes": ["one", "two"]})"});
  Proc r = vorn({"volume", "iscsi", "disks"});
  EXPECT_EQ(r.out,
            "volume:      disks\ntarget:      \nportal:      10.0.0.9\nport:        \nlun:         \nchap user:   u\n"
            "chap secret: (only in the appliance's log: redeploy it to adopt an issued secret)\n"
            "\nLinux:\n  a\n  b\n\nnote: one\nnote: two\n");
  // JSON output passes this reply on without adding the rows it lacks. Only the layout changes:
  // keys sorted, two spaces of indent.
  fake.override({.method = "GET", .path = path, .body = R"({"volume": "disks", "notes": ["one"]})"});
  r = vorn({"volume", "iscsi", "disks", "-o", "json"});
  EXPECT_EQ(r.out, "{\n  \"notes\": [\n    \"one\"\n  ],\n  \"volume\": \"disks\"\n}\n");
}

// ---------------------------------------------------------------- reclaim

TEST_F(SettingsE2E, Reclaim) {
  const std::string path = fmt::format("/v1/volumes/{}/reclaim", files);
  // Two switches at once: refused before anything, even without a token.
  for (const auto& flags : std::vector<std::vector<std::string>>{{"--on", "--off"}, {"--now", "--on"}, {"--off", "--now"}}) {
    std::vector<std::string> args = {"volume", "reclaim", "files"};
    args.insert(args.end(), flags.begin(), flags.end());
    // The empty VORN_TOKEN follows the fixture's own entry in the list. Getting the message about
    // the switches, and not one about signing in, shows that they are checked first.
    Proc r = vorn(args, Stdin::Null, "", {"VORN_TOKEN="});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "vorn: one of --on, --off or --now\n");
  }
  // This reads the raw journal because sent() would hide a volume lookup. It is not cleared inside
  // the loop, so it covers all three refused runs.
  EXPECT_TRUE(fake.journal().empty());

  Proc r = vorn({"volume", "reclaim", "files"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The "who trims" row depends on the kind of volume: the appliance trims a file volume itself,
  // while for the iSCSI disk below it is the computer that mounted it.
  EXPECT_EQ(r.out,
            "volume:    files\n"
            "reclaim:   on (the default)\n"
            "who trims: the appliance trims its own filesystem (--now trims it at once)\n"
            "unit:      4 MB blocks: a block is freed only when all of it is free\n"
            "only whole 4 MiB blocks come back\n"
            "discards must pass every layer\n");
  r = vorn({"volume", "reclaim", "disks", "-o", "plain"});
  EXPECT_EQ(r.out,
            "volume\tdisks\nreclaim\ton (the default)\nwho trims\tthe computer that mounted the disk trims it; the "
            "target advertises UNMAP\nunit\t4 MB blocks: a block is freed only when all of it is free\n");

  fake.clearJournal();
  r = vorn({"volume", "reclaim", "files", "--off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sent(), Sent{"PUT " + path + R"( {"enabled":false})"});
  EXPECT_NE(r.out.find("reclaim:   off\n"), std::string::npos);
  // "layer\n" ends the last note and is 6 characters long, so the substring is everything after
  // the notes. It must be the notice and nothing else.
  EXPECT_EQ(r.out.substr(r.out.rfind("layer\n") + 6), "the appliance applies it at its next start\n");

  fake.clearJournal();
  r = vorn({"volume", "reclaim", "files", "--now"});
  ASSERT_EQ(r.code, 0) << r.err;
  // --now posts an empty JSON object to a path of its own. No PUT may appear, since trimming once
  // must not change whether reclaim is on.
  EXPECT_EQ(sent(), Sent{"POST " + path + "/now {}"});
  EXPECT_EQ(r.out,
            "volume:    files\nreclaimed: nothing handed back; the store frees it at the next upload\nat:        "
            "2026-09-20T08:00:00Z\n");

  // The reply says nothing of a default, so "on" stands without that remark. Sizes are decimal:
  // 3000000000 / 10^9 gives "3.0 GB", where dividing by 2^30 would give 2.8. The added "last
  // reclaim:" label also widens the first column for every row, from 11 characters to 14.
  fake.override({.method = "GET",
                 .path = path,
                 .body = R"({"volume": "files", "enabled": true, "last_reclaim": {"bytes": 3000000000,
                            "at": "2026-09-20T07:00:00Z"}})"});
  r = vorn({"volume", "reclaim", "files", "-q"});
  EXPECT_EQ(r.out,
            "volume:       files\nreclaim:      on\nwho trims:    the appliance trims its own filesystem (--now trims it "
            "at once)\nunit:         not measured blocks: a block is freed only when all of it is free\nlast reclaim: "
            "3.0 GB at 2026-09-20T07:00:00Z\n");
}

// ---------------------------------------------------------------- upload timing

TEST_F(SettingsE2E, WritebackShowAndProfiles) {
  const std::string path = fmt::format("/v1/volumes/{}/writeback", disks);
  Proc r = vorn({"volume", "writeback", "disks"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The reply's seconds are made readable: the 30 and 10 keep their unit, and 900 seconds become
  // "15 min".
  EXPECT_EQ(r.out,
            "volume:  disks\n"
            "profile: vm (virtual disks, the default)\n"
            "quiet:   30s after a block's last write\n"
            "idle:    10s without any write to the volume\n"
            "max age: 15 min -- no write waits longer (the RPO bound)\n");
  EXPECT_EQ(sent(), Sent{"GET " + path});

  struct Case {
    std::vector<std::string> flags;
    std::string body;
  };
  // A named profile is sent by name alone. Three durations without --profile imply custom.
  // Durations become whole seconds: 20m is 1200, 1h30m is 3600 + 1800 = 5400, and 1500ms is cut to
  // 1, not rounded to 2. Bodies are compared as text, so the alphabetical order of the keys counts
  // too.
  for (const auto& c : std::vector<Case>{
           {{"--profile", "database"}, R"({"profile":"database"})"},
           {{"--profile", "custom", "--quiet", "45s", "--idle", "10s", "--max-age", "20m"},
            R"({"idle_seconds":10,"max_age_seconds":1200,"profile":"custom","quiet_seconds":45})"},
           {{"--quiet", "1500ms", "--idle", "0", "--max-age", "1h30m"},
            R"({"idle_seconds":0,"max_age_seconds":5400,"profile":"custom","quiet_seconds":1})"},
           {{"--profile", "default"}, R"({"profile":"default"})"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    fake.clearJournal();
    std::vector<std::string> args = {"volume", "writeback", "disks"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = vorn(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sent(), Sent{"PUT " + path + " " + c.body});
    // "bound)\n", 7 characters long, ends the max age row, so the rest of the output must be
    // exactly this notice.
    EXPECT_EQ(r.out.substr(r.out.rfind("bound)\n") + 7), "the appliance applies it within a second\n");
  }

  struct Bad {
    std::vector<std::string> flags;
    std::string err;
  };
  const std::string wants =
      "vorn: --profile custom wants --quiet, --idle and --max-age (e.g. --quiet 30s --idle 10s --max-age 15m)\n";
  // A single duration already counts as custom, so --quiet alone gets the same message as custom
  // with no durations. "-5s" is read as the value of --quiet, not as another flag, and is then
  // refused for its sign. "90" fails for want of a unit, although a bare "0" is accepted above.
  for (const auto& c : std::vector<Bad>{
           {{"--quiet", "45s"}, wants},
           {{"--profile", "custom"}, wants},
           {{"--profile", "vm", "--idle", "5s"}, "vorn: --quiet, --idle and --max-age go with --profile custom\n"},
           {{"--profile", "custom", "--quiet", "-5s", "--idle", "1s", "--max-age", "1m"},
            "vorn: --quiet wants a duration like 30s or 15m (got \"-5s\")\n"},
           {{"--quiet", "90", "--idle", "1s", "--max-age", "1m"},
            "vorn: --quiet wants a duration like 30s or 15m (got \"90\")\n"},
           {{"--quiet", "1s", "--idle", "1s", "--max-age", "soon"},
            "vorn: --max-age wants a duration like 30s or 15m (got \"soon\")\n"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    fake.clearJournal();
    std::vector<std::string> args = {"volume", "writeback", "disks"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = vorn(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    // No writeback request may go out on a refusal. A volume lookup would not show here, because
    // sent() leaves it out.
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(SettingsE2E, WritebackInUseAndLabels) {
  const std::string path = fmt::format("/v1/volumes/{}/writeback", files);
  // The label is taken from the reply's own profiles table, and "default": false removes ", the
  // default". Only the max age in use differs (600 seconds against 900), yet the closing sentence
  // must list all three values. The reply has no restart_needed: the difference is enough.
  fake.override({.method = "GET",
                 .path = path,
                 .body = R"({"volume": "files", "profile": "vm", "profiles": {"vm": {"label": "virtual disks"}},
                            "default": false, "quiet_seconds": 30, "idle_seconds": 10, "max_age_seconds": 900,
                            "in_use": {"quiet_seconds": 30, "idle_seconds": 10, "max_age_seconds": 600}})"});
  Proc r = vorn({"volume", "writeback", "files"});
  EXPECT_EQ(r.out,
            "volume:  files\nprofile: vm (virtual disks)\nquiet:   30s after a block's last write\nidle:    10s without "
            "any write to the volume\nmax age: 15 min -- no write waits longer (the RPO bound)\nthe appliance still "
            "uses quiet 30s, idle 10s, max age 10 min until it restarts\n");
  // Numbers missing from a reply print as nothing rather than as 0, which would read as a real
  // setting. An empty in_use adds no sentence about a restart.
  fake.override({.method = "GET", .path = path, .body = R"({"volume": "files", "in_use": {}})"});
  r = vorn({"volume", "writeback", "files"});
  EXPECT_EQ(r.out,
            "volume:  files\nprofile: files\nquiet:   s after a block's last write\nidle:    s without any write to "
            "the volume\nmax age:  -- no write waits longer (the RPO bound)\n");
}

TEST_F(SettingsE2E, WritebackFlagsNamedLikeGlobalOnes) {
  // The config file below is written with mode 0600 because vorn refuses one that group or others
  // can read.
  const std::string path = fmt::format("/v1/volumes/{}/writeback", files);
  // A saved profile named like an upload-timing profile, pointing at the fake.
  testsupport::writeFile(dir.path() + "/config",
                         json{{"profiles", {{"database", {{"api_base", fake.url()}, {"token", "tok-ann"}}}}}}.dump(),
                         0600);
  // Typed before the command, --profile is the config profile: a plain show.
  Proc r = vorn({"--profile", "database", "volume", "writeback", "files"}, Stdin::Null, "",
                {"VORN_TOKEN=", "VORN_API_BASE="});
  // The token and address variables were blanked for this run, so the fake is reached through the
  // saved profile. Success therefore shows that the leading --profile chose that profile.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sent(), Sent{"GET " + path});
  // -q and --quiet before the command are the global switch.
  fake.clearJournal();
  // A flag between "volume" and "writeback" still counts as typed before the command. Only the
  // --profile after "writeback" may reach the body, hence vm and not database. The leading --quiet
  // must not take the next word as a duration.
  r = vorn({"--quiet", "--profile=database", "volume", "--profile", "database", "writeback", "files", "--profile",
            "vm"},
           Stdin::Null, "", {"VORN_TOKEN=", "VORN_API_BASE="});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sent(), Sent{"PUT " + path + R"( {"profile":"vm"})"});
  EXPECT_EQ(r.out.find("within a second"), std::string::npos) << r.out;  // quiet: no notice
  // After the command they are its own.
  fake.clearJournal();
  // This run signs in through VORN_TOKEN again. A saved profile called database still exists, but
  // the word after the command must go into the body.
  r = vorn({"-q", "volume", "writeback", "files", "--profile", "database"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sent(), Sent{"PUT " + path + R"( {"profile":"database"})"});
}

}  // namespace
}  // namespace vorn::settingstest
