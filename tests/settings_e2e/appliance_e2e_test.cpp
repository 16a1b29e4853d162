// vorn appliance end to end: the OS each command asks the service about, the
// texts it prints for each output format, and its refusals.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/settings_e2e/fixture.hpp"

namespace vorn::settingstest {
namespace {

using Sent = std::vector<std::string>;

// Gives files a deploy token before each test, so deploy has something to print. A test that needs
// other token fields sets them again, and disks gets no token here.
class ApplianceE2E : public SettingsE2E {
 protected:
  void SetUp() override {
    // Must come first: the next line works through members inherited from the base fixture.
    SettingsE2E::SetUp();
    appliances.setToken(files, {{"run_command", "vorn-run --token ET-files"}, {"expires_at", "2026-09-20T09:00:00Z"}});
  }
};

// Without --os, deploy asks for the OS when standard input is a terminal and otherwise takes this
// computer's, which the expectations put at macos. The pipe case feeds "linux" to show that
// waiting input is not read as an answer.
TEST_F(ApplianceE2E, DeployAsksForTheOSOnlyAtATerminal) {
  const std::string path = fmt::format("/v1/volumes/{}/appliance/token", files);
  // A pipe: nothing asked, this computer's OS.
  Proc r = vorn({"appliance", "deploy", "files"}, Stdin::Pipe, "linux\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // Empty standard error shows that no question was printed.
  EXPECT_EQ(r.err, "");
  // The body has no cache_mb, since no --cache-mb was given, and rebuild is sent even when false.
  EXPECT_EQ(sent(), Sent{"POST " + path + R"( {"host_os":"macos","rebuild":false})"});
  EXPECT_EQ(r.out,
            "# Appliance for files on a MACOS computer (--os macos; for another OS: vorn appliance deploy files --os "
            "linux|windows).\n"
            "# Run this on that computer (token expires 2026-09-20T09:00:00Z):\n"
            "vorn-run --token ET-files\n"
            "# Then: vorn appliance mount files\n");

  // A terminal: asked on standard error, before the lookup; JSON output stays clean.
  struct Case {
    std::string typed, os;
  };
  // A bare Enter takes the offered default, " LINUX " is trimmed and lowercased, and "win" is
  // accepted as short for windows.
  for (const auto& c : std::vector<Case>{{"\n", "macos"}, {" LINUX \n", "linux"}, {"win\n", "windows"}}) {
    SCOPED_TRACE(c.typed);
    fake.clearJournal();
    r = vorn({"appliance", "deploy", "files", "-o", "json"}, Stdin::Pty, c.typed);
    ASSERT_EQ(r.code, 0) << r.err;
    // The question goes to standard error, so the JSON on standard output still parses as a whole
    // on the next line.
    EXPECT_EQ(r.err, "Which computer will run the appliance for files? linux / macos / windows [Enter = this one, macos]: ");
    EXPECT_EQ(json::parse(r.out)["run_command"], "vorn-run --token ET-files");
    EXPECT_EQ(fake.last().bodyJSON()["host_os"], c.os);
  }
  fake.clearJournal();
  // Pairs a bad answer with a volume that is not there: the error is about the OS, so the answer
  // is judged before the volume is looked up.
  r = vorn({"appliance", "deploy", "nope"}, Stdin::Pty, "beos\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "Which computer will run the appliance for nope? linux / macos / windows [Enter = this one, macos]: vorn: "
            "--os \"beos\": use linux, macos or windows\n");
  // The journal is empty, so not even a read reached the service.
  EXPECT_TRUE(fake.journal().empty());
}

// Covers deploy's flags: how OS names and cache sizes are normalised into the request, how an
// install block turns the output into two numbered steps, and how refusals differ. A bad flag
// exits 2 with no request made, while a refusal from the service exits 1.
TEST_F(ApplianceE2E, DeployBlocksAndFlags) {
  const std::string path = fmt::format("/v1/volumes/{}/appliance/token", files);
  // The two-step form with an install block; --quiet keeps the result.
  appliances.setToken(files, {{"run_command", "vorn-run --token ET-files"},
                              {"expires_at", "2026-09-20T09:00:00Z"},
                              {"smb_password", "smb-pass"},
                              {"install",
                               {{"title", "install the Vorn VM"},
                                {"notes", {"needs KVM"}},
                                {"commands", {"curl -fsSL https://example.invalid/vm.sh | sh"}}}}});
  Proc r = vorn({"appliance", "deploy", "files", "--os", "Linux", "--cache-mb", "4096", "--rebuild", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sent(), Sent{"POST " + path + R"( {"cache_mb":4096,"host_os":"linux","rebuild":true})"});
  // Explanations start with "#" and commands stand bare, so the whole output can be pasted into a
  // shell. The install step comes first because the run command depends on it, and the token's
  // expiry moves to step 2.
  EXPECT_EQ(r.out,
            "# Appliance for files on a LINUX computer (--os linux; for another OS: vorn appliance deploy files --os "
            "macos|windows).\n"
            "#\n# 1. Once per computer -- install the Vorn VM (already set up: skip):\n"
            "#    needs KVM\n"
            "curl -fsSL https://example.invalid/vm.sh | sh\n"
            "#\n# 2. Run this on that computer (token expires 2026-09-20T09:00:00Z):\n"
            "vorn-run --token ET-files\n"
            "# SMB password for this share: smb-pass\n");
  fake.clearJournal();
  r = vorn({"appliance", "deploy", "files", "--os", "mac", "--cache-mb", "0", "-o", "plain"});
  ASSERT_EQ(r.code, 0) << r.err;
  // "mac" is sent as macos, and a cache size of 0, meaning match the volume, is sent as no
  // cache_mb field at all.
  EXPECT_EQ(sent(), Sent{"POST " + path + R"( {"host_os":"macos","rebuild":false})"});
  EXPECT_EQ(json::parse(r.out)["expires_at"], "2026-09-20T09:00:00Z");

  fake.clearJournal();
  // A negative size is refused before the lookup, so the unknown volume name is not what the error
  // reports.
  r = vorn({"appliance", "deploy", "nope", "--cache-mb", "-1", "--os", "linux"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "vorn: --cache-mb wants a size in MB (0 = match the volume; the dashboard offers 1024, 2048, 4096, 8192, "
            "16384)\n");
  EXPECT_TRUE(fake.journal().empty());

  // A conflict is told in the service's words alone.
  auto conflict = FakeControlPlane::Override::detailText(409, "an appliance is already enrolled; use --rebuild");
  // Limits the 409 to the token request, so the command's other requests keep their normal answers
  // and it gets as far as asking for the token.
  conflict.path = path;
  fake.override(conflict);
  r = vorn({"appliance", "deploy", "files", "--os", "linux"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vorn: an appliance is already enrolled; use --rebuild\n");
}

// Mount and remove choose the OS in this order: --os, then the one recorded at deploy, then this
// computer's. The heading names the source used, so a wrong guess can be spotted before the
// commands are run.
TEST_F(ApplianceE2E, MountAndRemoveAskForTheRightOS) {
  // Recorded at deploy as darwin: the macOS block.
  appliances.set(files, {{"recorded_host_os", "darwin"}});
  Proc r = vorn({"appliance", "mount", "files"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "# For the MACOS computer that runs the appliance for files (recorded when its appliance was deployed; "
            "--os linux|macos|windows for another).\n"
            "# mounts files on macos\n"
            "mount-macos files\n");
  // The recorded "darwin" is translated before it is sent; the service sees macos.
  EXPECT_EQ(fake.last().target, fmt::format("/v1/volumes/{}/mount?os=macos", files));

  r = vorn({"appliance", "mount", "files", "--os", "WINDOWS"});
  // Compares the first line alone, which is where the OS and its source are told.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "# For the WINDOWS computer that runs the appliance for files (--os; --os linux|macos|windows for another).");
  // The flag wins over the recorded darwin, and its capitals are folded before sending.
  EXPECT_EQ(fake.last().target, fmt::format("/v1/volumes/{}/mount?os=windows", files));

  // A failed lookup (this one has no appliance) is this computer's OS.
  r = vorn({"appliance", "remove", "disks"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A step with an action and no commands is shown as an API call with the command that performs
  // it. The second step prints its notes, then its single note, then its command.
  EXPECT_EQ(r.out,
            "# For the MACOS computer that runs the appliance for disks (this computer; no appliance deployed yet; "
            "--os linux|macos|windows for another).\n"
            "# 1. flush it\n"
            "#    (this step is an API call: vorn appliance flush <volume>)\n"
            "# 2. stop it on macos\n"
            "#    from the computer that runs it\n"
            "#    takes a minute\n"
            "vorn-stop disks\n");
  // With --os given, the missing appliance no longer matters: the OS in the second step's title
  // comes from the flag.
  r = vorn({"appliance", "remove", "disks", "-o", "json", "--os", "linux"});
  EXPECT_EQ(json::parse(r.out)["steps"][1]["title"], "stop it on linux");
  r = vorn({"appliance", "mount", "files", "--os", "plan9"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: --os \"plan9\": use linux, macos or windows\n");
}

// Covers the three commands that act on a deployed appliance. Status reads its record, flush
// prints the service's reply field by field, and disconnect needs a confirmation because unflushed
// writes are lost.
TEST_F(ApplianceE2E, StatusFlushDisconnect) {
  appliances.set(files, {{"state", {{"online", true}, {"connected", true}, {"appliances", 1}}},
                         {"identity", {{"container", "vorn-files"}, {"image", "vornvale/appliance:1.0"}, {"port", 2049},
                                       {"share", nullptr}}},
                         {"recorded_host_os", "linux"}});
  Proc r = vorn({"appliance", "status", "files"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The null share is left out of the identity line, and the recorded OS is shown there as host.
  EXPECT_EQ(r.out,
            "Volume:    files\n"
            "Appliance: connected, online\n"
            "Identity:  container vorn-files, image vornvale/appliance:1.0, port 2049, host linux\n");
  EXPECT_EQ(fake.last().target, fmt::format("/v1/volumes/{}/appliance", files));
  // --os adds a query parameter, with "win" sent as windows; the first status call sent none. The
  // recorded host in the reply stays linux, as the flag does not change the record.
  r = vorn({"appliance", "status", "files", "--os", "win", "-o", "json"});
  EXPECT_EQ(fake.last().target, fmt::format("/v1/volumes/{}/appliance?os=windows", files));
  EXPECT_EQ(json::parse(r.out)["recorded_host_os"], "linux");
  fake.clearJournal();
  r = vorn({"appliance", "status", "files", "--os", "amiga"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(fake.journal().empty());

  r = vorn({"appliance", "flush", "files"});
  // Field names are printed in the case the service used, true becomes yes, and the values are
  // lined up.
  EXPECT_EQ(r.out, "STARTED: yes\nREASON:  asked\nblocks:  12\n");

  fake.clearJournal();
  // "app" works as a short form of appliance. The piped "y" does not count as consent: without a
  // terminal, --yes is needed, and the command exits 5 with nothing sent.
  r = vorn({"app", "disconnect", "files"}, Stdin::Pipe, "y\n");
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err,
            "vorn: Disconnect the appliance serving files? Unflushed writes on it are lost. (add --yes to confirm "
            "non-interactively)\n");
  EXPECT_EQ(sent(), Sent{});
  r = vorn({"app", "disconnect", "files", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The count is the one in the service's reply, not the number of volumes named.
  EXPECT_EQ(r.out, "disconnected 1 appliance(s) from files\n");
}

// Cleanup takes its names from --names or, when signed in, from the account's deleted volumes. The
// cases run from no source at all, through typed names, an empty list and a list that cannot be
// read, to names the account supplies.
TEST_F(ApplianceE2E, Cleanup) {
  // Neither a token nor names.
  Proc r = vorn({"appliance", "cleanup"}, Stdin::Null, "", {"VORN_TOKEN="});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: --names <volume,...> is required when not logged in (the names the appliances served)\n");
  EXPECT_TRUE(fake.journal().empty());

  // Names without a token: sent as typed.
  r = vorn({"appliance", "cleanup", "--names", " old , older ", "--os", "linux"}, Stdin::Null, "", {"VORN_TOKEN="});
  ASSERT_EQ(r.code, 0) << r.err;
  // The blanks around the typed names survive: each is encoded as "+" and the comma as %2C.
  EXPECT_EQ(fake.last().target, "/v1/cleanup?names=+old+%2C+older+&os=linux");
  EXPECT_EQ(r.out, "# 1. clear  old , older  on linux\nvorn-clean  old , older \n");
  // A name that starts with a dash could be taken for an option in the printed command, so it is
  // refused as a usage error.
  r = vorn({"appliance", "cleanup", "--names", "-x"});
  EXPECT_EQ(r.code, 2);

  // Signed in, no deleted volumes: the notice, and no cleanup request.
  fake.clearJournal();
  r = vorn({"appliance", "cleanup"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Having nothing to clean is a success with an explanation, not an error.
  EXPECT_EQ(r.out,
            "no deleted volumes on this account; pass --names <volume,...> for appliances of volumes that are gone "
            "for good\n");
  EXPECT_EQ(sent(), Sent{"GET /v1/volumes/deleted/list"});
  r = vorn({"appliance", "cleanup", "-o", "json"});
  // In JSON form the notice is left out, so a script does not receive prose where it expects JSON.
  EXPECT_EQ(r.out, "");

  // A lookup that fails is no empty list: the command ends with why, prints
  // nothing, and sends no cleanup request.
  const std::string unlisted =
      "vorn: the account's deleted volumes could not be listed (--names <volume,...> names the appliances without it): ";
  // Each tuple is the service's status, the expected exit code and the end of the message. A 503
  // exits 1 and quotes the service's text; a 401 exits 3 with sign-in advice in place of that
  // text.
  for (auto [status, code, why] :
       {std::tuple{503, 1, std::string("API error 503 on /v1/volumes/deleted/list: database down")},
        std::tuple{401, 3, std::string("not authorised: the token is missing, revoked or wrong (run `vorn auth login`)")}}) {
    SCOPED_TRACE(status);
    fake.clearJournal();
    fake.override(FakeControlPlane::Override::detailText(status, "database down"));
    r = vorn({"appliance", "cleanup"});
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.err, unlisted + why + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sent(), Sent{"GET /v1/volumes/deleted/list"});
  }

  // Deleted volumes: their names go to the service.
  ASSERT_EQ(vorn({"volume", "delete", "files", "--yes"}).code, 0);
  // Both volumes are deleted so that the names list has to be joined from more than one.
  ASSERT_EQ(vorn({"volume", "delete", "disks", "--yes"}).code, 0);
  r = vorn({"appliance", "cleanup", "--os", "windows"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The joined names appear in the heading, the step title and the command, so the user can see
  // what will be cleared before running it.
  EXPECT_EQ(r.out, "# for your deleted volumes: files,disks\n# 1. clear files,disks on windows\nvorn-clean files,disks\n");
  EXPECT_EQ(fake.last().target, "/v1/cleanup?names=files%2Cdisks&os=windows");
}

// One unusable name stops the whole cleanup. Names travel as one comma-separated list, so
// "gone,live-vol" would arrive as two names, and the second could be a volume still in use. "two
// words" carries a blank, "," splits into nothing and "-x" looks like an option.
TEST_F(ApplianceE2E, CleanupRefusesADeletedNameThatIsNoOneName) {
  // A deleted volume whose name would split into two (or carry a blank) in
  // the names list: nothing is sent for it, and no other volume's
  // appliance is cleared in its place.
  for (std::string odd : {"gone,live-vol", "two words", ",", "-x"}) {
    SCOPED_TRACE(odd);
    fake.withState([&](fakes::FakeControlPlane::State& s) {
      // Two of Ann's volumes as deleted ones: the owner's record, renamed.
      s.deleted.clear();
      // Copying a live record keeps its owner, so the account's list includes the deleted ones;
      // only the id, name and deletion time are changed.
      json gone = s.volumes.at(files);
      gone["deleted_at"] = "2026-09-20T08:00:00Z";
      gone["id"] = 900;
      // An ordinary name beside the odd one: the refusal shows that the good name is not sent
      // alone with the bad one skipped.
      gone["name"] = "old";
      s.deleted[900] = gone;
      gone["id"] = 901;
      gone["name"] = odd;
      s.deleted[901] = gone;
    });
    fake.clearJournal();
    Proc r = vorn({"appliance", "cleanup", "--os", "linux"});
    // Exit 1 rather than 2, since the name came from the service and not from what the user typed.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The name is quoted as JSON, which keeps a blank or a lone comma visible in the message.
    EXPECT_EQ(r.err, "vorn: the service lists a deleted volume named " + nlohmann::json(odd).dump() +
                         ", which cannot be sent as one name; nothing was sent: pass --names with the volumes you "
                         "mean\n");
    EXPECT_EQ(sent(), Sent{"GET /v1/volumes/deleted/list"});
  }
}

}  // namespace
}  // namespace vorn::settingstest

namespace vorn::settingstest {
namespace {

// Every command that reads a volume's appliance or status, answered with
// another volume's (an appliance the list gives another volume, or not the
// one it gives this one; a status of another volume by its id or by its
// name), in every output form: nothing of it is shown or taken as this
// volume's; the command fails and says whose it is.
TEST_F(ApplianceE2E, EveryReadOfAVolumesApplianceOrStatusIsOfThatVolume) {
  // Sets what the volume list says about both appliances. disks is given vorn-disks each time, so
  // a reply carrying that container can be traced to it; what files is given varies by case.
  auto listed = [&](const json& filesAppliance) {
    fake.withState([&](FakeControlPlane::State& s) {
      s.volumes[files]["appliance"] = filesAppliance;
      s.volumes[disks]["appliance"] = {{"container", "vorn-disks"}};
    });
  };
  const json online = {{"online", true}, {"connected", true}};
  struct Read {
    std::string what;
    // Prepares the fake for this case. It is called inside the loop, just before the command, and
    // not while the table is built.
    std::function<void()> answer;
    std::string says;  // a part of the error
  };
  const std::vector<Read> appliancesOfAnother = {
      {"the appliance the list gives disks",
       [&] {
         // files is listed with no container, so the reply can be recognised as foreign only
         // because disks is listed with the same one.
         listed(json::object());
         appliances.set(files, {{"state", online}, {"identity", {{"container", "vorn-disks"}}}, {"recorded_host_os", "linux"}});
       },
       fmt::format("for volume \"files\" ({}), but it is volume {} (disks)'s", files, disks)},
      {"another appliance than the list gives files",
       [&] {
         // Here vorn-x is listed for no volume; the mismatch is with the vorn-files listed for
         // files itself.
         listed({{"container", "vorn-files"}});
         appliances.set(files, {{"state", online}, {"identity", {{"container", "vorn-x"}}}, {"recorded_host_os", "linux"}});
       },
       fmt::format("but it is not vorn-files, the one listed for volume {}", files)},
  };
  const std::vector<Read> statusesOfAnother = {
      {"a status of disks by its id",
       [&] {
         // The count of 100 is far above what one run should need, so a command that reads the
         // status again gets the same wrong answer.
         fake.override({.method = "GET", .path = fmt::format("/v1/volumes/{}/status", files),
                        .body = json{{"volume", {{"id", disks}, {"name", "disks"}}}}.dump(), .times = 100});
       },
       fmt::format("is of volume {} (disks)", disks)},
      {"a status of disks by its name",
       [&] {
         // This reply has no id, which leaves the name as the one thing that can show whose it is.
         fake.override({.method = "GET", .path = fmt::format("/v1/volumes/{}/status", files),
                        .body = json{{"volume", {{"name", "disks"}}}}.dump(), .times = 100});
       },
       "is of disks"},
  };
  struct Command {
    std::vector<std::string> args;
    // Points at one of the two tables above, which must outlive the commands list.
    const std::vector<Read>* reads;
  };
  // The appliance commands read the appliance record and the volume commands read the status, so
  // each is paired with the wrong answers for its own read. In three formats that makes 3 x 2 x 3
  // + 2 x 2 x 3 = 30 runs.
  const std::vector<Command> commands = {
      {{"appliance", "status", "files"}, &appliancesOfAnother},
      {{"appliance", "mount", "files"}, &appliancesOfAnother},
      {{"appliance", "remove", "files"}, &appliancesOfAnother},
      {{"volume", "status", "files"}, &statusesOfAnother},
      {{"volume", "show", "files"}, &statusesOfAnother},
  };
  for (const Command& c : commands)
    for (const Read& read : *c.reads)
      for (const char* format : {"table", "plain", "json"}) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", format});
        SCOPED_TRACE(fmt::format("{}: {}", fmt::join(args, " "), read.what));
        // Must come before answer(): an override from the previous case still has uses left and
        // could reply in place of the new one.
        fake.clearOverrides();
        read.answer();
        Proc r = vorn(args);
        EXPECT_NE(r.code, 0);
        // Standard output stays empty in all three formats, so a script cannot pick up another
        // volume's data even if it ignores the exit code.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(read.says), std::string::npos) << r.err;
      }

  // Its own appliance is shown, and its recorded OS taken.
  fake.clearOverrides();
  // The list still gives files the container vorn-files, left by the last appliance case above, so
  // this reply now matches it.
  appliances.set(files, {{"state", online}, {"identity", {{"container", "vorn-files"}}}, {"recorded_host_os", "linux"}});
  Proc r = vorn({"appliance", "status", "files"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("container vorn-files"), std::string::npos) << r.out;
  r = vorn({"appliance", "mount", "files"});
  ASSERT_EQ(r.code, 0) << r.err;
  // LINUX comes from the record; falling back to this computer would have given MACOS.
  EXPECT_NE(r.out.find("For the LINUX computer"), std::string::npos) << r.out;

  // A status naming the volume by the name the list gives it once the read
  // is made (another client renamed files papers meanwhile) is its own.
  fake.route("GET", "/v1/volumes/{volume_id}/status", [this](FakeControlPlane::Call& c) {
    // The rename happens while the status is being answered, after the command has found the
    // volume as files. The reply has no id, so accepting it depends on comparing with the name the
    // list gives now.
    c.state.volumes[files]["name"] = "papers";
    return FakeControlPlane::Reply::ok({{"volume", {{"name", "papers"}}}});
  });
  for (const char* command : {"status", "show"})
    for (const char* format : {"table", "json"}) {
      SCOPED_TRACE(fmt::format("volume {} -o {}", command, format));
      // The handler leaves the volume named papers, so each run has to put files back or the
      // command could not find it by that name.
      fake.withState([&](FakeControlPlane::State& s) { s.volumes[files]["name"] = "files"; });
      r = vorn({"volume", command, "files", "-o", format});
      EXPECT_EQ(r.code, 0) << r.err;
      // The new name is checked in the JSON form alone; for the table the exit code is the test.
      if (std::string(format) == "json") EXPECT_NE(r.out.find("papers"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace vorn::settingstest
