// vorn volume end to end: the built program against the fake control plane
// (with a full status reply for every volume) and, for delete, against a
// scripted agent on a temporary socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/agent/fake_agent.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/fakes/control_plane/volume_routes.hpp"
#include "tests/volume_e2e/harness.hpp"
#include "tests/support/vorn.hpp"

namespace vorn::volumetest {
namespace {

using fakes::FakeAgent;
using fakes::FakeControlPlane;
using fakes::Step;
using fakes::VolumeStatusReplies;
using json = nlohmann::json;

constexpr std::int64_t GiB = std::int64_t{1} << 30;
const std::string kClear = "\x1b[2J\x1b[H";
const std::string kUsageHint = "Run 'vorn --help' or 'vorn <command> --help'.\n";
const std::string dot = " \xc2\xb7 ";

class VolumeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.addUser("tok-ann", "ann@example.com", false, "Ann Co");
    // Moments show in UTC+2 (a POSIX zone text: no zone files needed).
    extraEnv = {"TZ=XST-2"};
  }
  void TearDown() override { fake.stop(); }

  // Where vorn looks for the agent; nothing listens there unless a test starts something.
  std::string agentSocket() const { return dir.path() + "/agent.sock"; }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {"VORN_CONFIG_DIR=" + dir.path(), "HOME=" + dir.path(), "VORN_API_BASE=" + fake.url(),
                                  "VORN_TOKEN=tok-ann", "VORN_AGENT_SOCKET=" + agentSocket()};
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());  // a test's own entries win
    return e;
  }

  Proc vorn(const std::vector<std::string>& args, const std::optional<std::string>& input = std::string()) {
    return testsupport::runVorn(args, testsupport::piped(input, env()));
  }

  std::vector<FakeControlPlane::Recorded> requests(const std::string& method, const std::string& path = "") {
    std::vector<FakeControlPlane::Recorded> out;
    for (auto& r : fake.journal())
      if (r.method == method && (path.empty() || r.path == path)) out.push_back(r);
    return out;
  }

  // A volume of Ann's with an appliance object (or none when null).
  json addVolume(const std::string& name, std::int64_t size, const json& appliance = nullptr) {
    json v = fake.addVolume("tok-ann", name, size);
    if (!appliance.is_null()) {
      auto id = v["id"].get<std::int64_t>();
      fake.withState([&](FakeControlPlane::State& s) { s.volumes[id]["appliance"] = appliance; });
      v["appliance"] = appliance;
    }
    return v;
  }

  static std::set<std::string> keysOf(const json& body) {
    std::set<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.insert(k);
    return keys;
  }

  TempDir dir;
  FakeControlPlane fake;
  VolumeStatusReplies status{fake};
  std::vector<std::string> extraEnv;
};

// ---------------------------------------------------------------- the whole road

TEST_F(VolumeE2E, CreateListShowStatusDelete) {
  auto created = vorn({"volume", "create", "backups", "--size", "50GiB"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out,
            "created volume backups (53.7 GB, nfs). Next: `vorn appliance deploy backups` to run it on a computer.\n");
  EXPECT_EQ(created.err, "");
  auto posts = requests("POST", "/v1/volumes");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].bodyJSON(), (json{{"name", "backups"}, {"size_bytes", 50 * GiB}, {"presentation_type", "nfs"}}));
  std::int64_t id = fake.withState([](FakeControlPlane::State& s) { return s.volumes.begin()->first; });

  auto list = vorn({"volume", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, fmt::format("NAME     SIZE     TYPE  ENCRYPTION  APPLIANCE  ID\n"
                                  "backups  53.7 GB  nfs   none        none       {}\n",
                                  id));

  // show: the volume's own rows, then the readings.
  auto show = vorn({"volume", "show", "backups"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with(fmt::format("Volume:            backups (id {}), nfs, 53.7 GB, created ", id)))
      << show.out;
  EXPECT_NE(show.out.find("\nAppliance:         mac-mini:, connected, online, last seen 30 s ago\n"),
            std::string::npos)
      << show.out;
  EXPECT_EQ(requests("GET", fmt::format("/v1/volumes/{}/status", id)).size(), 1u);

  // status: the same readings without the volume's rows, every row in order.
  auto st = vorn({"volume", "status", "backups"});
  ASSERT_EQ(st.code, 0) << st.err;
  // The readings are from long ago: they claim nothing ("uploaded", not
  // "synced") and say when they are from and how old.
  const std::string old = "Measured:          as of 2026-09-20 10:00 (";
  const std::size_t measured = st.out.rfind("Measured:");
  ASSERT_NE(measured, std::string::npos) << st.out;
  EXPECT_TRUE(st.out.substr(measured).starts_with(old)) << st.out;
  EXPECT_EQ(st.out.substr(0, measured),
            "Compression saved: 2.5x: 5.0 GB of current blocks stored in 2.0 GB (60% saved, 1200 blocks)\n"
            "History dedup:     1.2x dedup, 2.5x compression, 3x overall\n"
            "Appliance:         mac-mini:, connected, online, last seen 30 s ago\n"
            "Sync:              97.5% uploaded" + dot + "512 MB waiting to upload" + dot + "uploading at 2 MB/s" + dot +
                "about 2 min left\n"
            "Reclaimed:         3.0 GB handed back at 2026-09-20T07:00:00Z\n"
            "Write-back:        48 MB waiting, oldest write 1 min old" + dot + "about 40 s to catch up" + dot +
                "uploading at 2 MB/s" + dot + "last consistent point 2026-09-20 09:59\n"
            "Sync:              buffer 5% full (512 MB)" + dot + "DISK LOW (2.0 GB free)\n"
            "Errors:            upload stalled; retrying\n"
            "Storage:           data 60.0 GB" + dot + "history 15.0 GB (25%)" + dot + "archive 1.0 GB" + dot +
                "stored 80.0 GB" + dot + "in use on the volume 40.0 GB\n"
            "Resize:            state growing, progress 40\n");

  // The id finds it too; JSON is the reply as decoded.
  auto js = vorn({"volume", "status", std::to_string(id), "-o", "json"});
  ASSERT_EQ(js.code, 0) << js.err;
  json reply = json::parse(js.out);
  EXPECT_EQ(reply["sync"]["pending_bytes"], 2500000);
  EXPECT_EQ(reply["volume"]["name"], "backups");

  auto del = vorn({"volume", "delete", "backups", "--yes"});
  ASSERT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(del.out, "deleted volume backups; `vorn volume deleted list` shows it until purged\n");
  EXPECT_EQ(requests("DELETE", fmt::format("/v1/volumes/{}", id)).size(), 1u);
  EXPECT_TRUE(requests("DELETE")[0].query.empty());

  auto empty = vorn({"volume", "list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "no volumes yet: `vorn volume create <name> --size 100GB --type nfs`\n");
}

TEST_F(VolumeE2E, AliasesAndSignIn) {
  addVolume("backups", 10 * GiB);
  for (const char* group : {"vol", "volumes"}) {
    auto p = vorn({group, "list", "-o", "plain"});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_TRUE(p.out.starts_with("backups\t10.7 GB\tnfs\tunknown\tnone\t")) << p.out;
  }
  // Without a token nothing is sent.
  fake.clearJournal();
  extraEnv.push_back("VORN_TOKEN=");
  for (std::vector<std::string> args : {std::vector<std::string>{"volume", "list"},
                                        {"volume", "status", "backups", "--watch"},
                                        {"volume", "create", "x", "--size", "10GiB"},
                                        {"volume", "delete", "backups", "--yes"}}) {
    auto p = vorn(args);
    EXPECT_EQ(p.code, 3) << args[1];
    EXPECT_EQ(p.err, "vorn: not logged in: run `vorn auth login` first\n");
  }
  EXPECT_TRUE(fake.journal().empty());
}

// ---------------------------------------------------------------- create

TEST_F(VolumeE2E, CreateSendsOnlyTheKeysOfGivenFlags) {
  struct Case {
    std::vector<std::string> flags;
    json extra;  // keys beyond name, size_bytes and presentation_type
  };
  const std::vector<Case> cases = {
      {{}, json::object()},
      {{"--compression", "zstd", "--compression-level", "0"}, {{"compression", "zstd"}, {"compression_level", 0}}},
      {{"--compression", "off"}, {{"compression", "off"}}},
      {{"--compression-level", "19"}, {{"compression_level", 19}}},
      {{"--no-reclaim"}, {{"reclaim", false}}},
      {{"--no-reclaim=false"}, json::object()},
      {{"--store", "3"}, {{"storage_target_id", 3}}},
      {{"--writeback", "database"}, {{"writeback_profile", "database"}}},
      {{"--writeback", ""}, {{"writeback_profile", ""}}},
      {{"--encryption", "none"}, json::object()},
      {{"--encryption", "customer"}, {{"encryption", "customer"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = fmt::format("v{}", n++);
    std::vector<std::string> args = {"volume", "create", name, "--size", "10GiB"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    fake.clearJournal();
    auto p = vorn(args);
    ASSERT_EQ(p.code, 0) << fmt::format("{}", fmt::join(c.flags, " ")) << "\n" << p.err;
    auto posts = requests("POST", "/v1/volumes");
    ASSERT_EQ(posts.size(), 1u);
    json want = {{"name", name}, {"size_bytes", 10 * GiB}, {"presentation_type", "nfs"}};
    want.update(c.extra);
    json body = posts[0].bodyJSON();
    EXPECT_EQ(keysOf(body), keysOf(want)) << fmt::format("{}", fmt::join(c.flags, " "));
    EXPECT_EQ(body, want) << fmt::format("{}", fmt::join(c.flags, " "));
  }
}

TEST_F(VolumeE2E, CreateRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string out;  // notices before the refusal
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"x", "--size", "10GiB", "--store", "0"}, "", "vorn: --store wants a store id (see: vorn store list)\n"},
      {{"x", "--size", "10GiB", "--store", "-4"}, "", "vorn: --store wants a store id (see: vorn store list)\n"},
      {{"x", "--size", "10GB", "--type", "bogus"},
       "10GB is not a whole GiB; volumes come in whole GiB -- creating 10GiB (10.7 GB)\n", ""},
      {{"x", "--size", "500MB"}, "", "vorn: size \"500MB\" is below the smallest volume, 1GB\n"},
      {{"bad name!", "--size", "10GiB"}, "", ""},
      {{"x", "--size", "10GiB", "--encryption", "maybe"}, "", ""},
      {{"x"}, "", ""},  // --size is required
      // Rounded up to whole GiB it no longer fits in 63 bits.
      {{"x", "--size", "9223372036.8GB"}, "", "vorn: size \"9223372036.8GB\" is out of range\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"volume", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = vorn(args);
    std::string what = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(p.code, 2) << what << "\n" << p.err;
    EXPECT_EQ(p.out, c.out) << what;
    if (!c.err.empty()) {
      EXPECT_EQ(p.err, c.err) << what;
    }
    EXPECT_TRUE(p.err.starts_with("vorn: ")) << what;
  }
  EXPECT_TRUE(requests("POST").empty());
}

TEST_F(VolumeE2E, CreateRoundsUpToWholeGiB) {
  auto p = vorn({"volume", "create", "backups", "--size", "100GB"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out,
            "100GB is not a whole GiB; volumes come in whole GiB -- creating 94GiB (100.9 GB)\n"
            "created volume backups (100.9 GB, nfs). Next: `vorn appliance deploy backups` to run it on a "
            "computer.\n");
  EXPECT_EQ(requests("POST", "/v1/volumes").at(0).bodyJSON()["size_bytes"], 94 * GiB);

  // Quiet and JSON: no notice, the same size.
  auto quiet = vorn({"volume", "create", "q", "--size", "100GB", "-q"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, "");
  auto js = vorn({"volume", "create", "j", "--size", "100GB", "-o", "json"});
  ASSERT_EQ(js.code, 0);
  json reply = json::parse(js.out);
  EXPECT_EQ(reply["size_bytes"], 94 * GiB);
  EXPECT_EQ(reply["name"], "j");
  for (const auto& r : requests("POST", "/v1/volumes")) EXPECT_EQ(r.bodyJSON()["size_bytes"], 94 * GiB);

  // The largest size that still rounds within range.
  auto big = vorn({"volume", "create", "big", "--size", "8589934591GiB", "-q"});
  EXPECT_EQ(big.code, 0) << big.err;
  EXPECT_EQ(requests("POST", "/v1/volumes").back().bodyJSON()["size_bytes"], 8589934591 * GiB);
}

TEST_F(VolumeE2E, CreateCustomerKeyNotice) {
  auto p = vorn({"volume", "create", "vault", "--size", "10GiB", "--encryption", "customer"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out,
            "created volume vault (10.7 GB, nfs). Next: `vorn appliance deploy vault` to run it on a computer.\n"
            "Encrypted with a key only you hold: `vorn appliance deploy vault` creates the key file on the computer "
            "that runs the appliance (~/.vorn/<container>.key). vornvale has no copy. Lose that file and the volume "
            "is unrecoverable, by anyone: back it up.\n");
  auto js = vorn({"volume", "create", "vault2", "--size", "10GiB", "--encryption", "customer", "-o", "json"});
  ASSERT_EQ(js.code, 0);
  json reply = json::parse(js.out);  // nothing but the reply
  EXPECT_EQ(reply["encryption"], "customer");
}

TEST_F(VolumeE2E, CreateServiceRefusalKeepsItsExitCode) {
  addVolume("taken", 10 * GiB);
  auto p = vorn({"volume", "create", "taken", "--size", "10GiB"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err, "vorn: API error 409 on /v1/volumes: a volume named taken already exists\n");
  EXPECT_EQ(p.out, "");
}

// ---------------------------------------------------------------- list and show

TEST_F(VolumeE2E, ListColumns) {
  json a = addVolume("a-state", 2 * GiB, {{"state", "running"}});
  json b = addVolume("b-status", 2 * GiB, {{"state", ""}, {"status", "starting"}});
  json c = addVolume("c-name", 2 * GiB, {{"state", 5}, {"name", "vorn-c"}});
  json d = addVolume("d-empty", 2 * GiB, json::object());
  json e = addVolume("e-none", 2000000000);
  fake.withState([&](FakeControlPlane::State& s) {
    s.volumes[a["id"].get<std::int64_t>()]["encryption"] = "customer_key";
    s.volumes[b["id"].get<std::int64_t>()]["encryption"] = "none";
    s.volumes[c["id"].get<std::int64_t>()]["encryption"] = "";
    s.volumes[d["id"].get<std::int64_t>()]["encryption"] = "xts";
  });
  auto p = vorn({"volume", "list", "-o", "plain"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("a-state\t2.1 GB\tnfs\tcustomer key\trunning\t{}\n"
                               "b-status\t2.1 GB\tnfs\tnone\tstarting\t{}\n"
                               "c-name\t2.1 GB\tnfs\tnone\tvorn-c\t{}\n"
                               "d-empty\t2.1 GB\tnfs\txts\tconfigured\t{}\n"
                               "e-none\t2.0 GB\tnfs\tunknown\tnone\t{}\n",
                               a["id"].get<std::int64_t>(), b["id"].get<std::int64_t>(), c["id"].get<std::int64_t>(),
                               d["id"].get<std::int64_t>(), e["id"].get<std::int64_t>()));
  // JSON is the service's list.
  auto js = vorn({"volume", "list", "-o", "json"});
  ASSERT_EQ(js.code, 0);
  json listed = json::parse(js.out);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[3]["appliance"], json::object());
}

TEST_F(VolumeE2E, EmptyListByFormat) {
  EXPECT_EQ(vorn({"volume", "list"}).out, "no volumes yet: `vorn volume create <name> --size 100GB --type nfs`\n");
  EXPECT_EQ(vorn({"volume", "list", "-q"}).out, "");
  EXPECT_EQ(vorn({"volume", "list", "-o", "plain"}).out, "");
  EXPECT_EQ(vorn({"volume", "list", "-o", "json"}).out, "[]\n");
}

TEST_F(VolumeE2E, ShowFallsBackToTheRecord) {
  json v = addVolume("backups", 10 * GiB, {{"container", "vorn-backups"}});
  auto id = v["id"].get<std::int64_t>();
  const std::string statusPath = fmt::format("/v1/volumes/{}/status", id);

  fake.override({.method = "GET", .path = statusPath, .status = 500, .body = R"({"detail": "down"})"});
  auto p = vorn({"volume", "show", "backups"});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(p.out.starts_with(fmt::format("Volume: backups (id {}), nfs, 10.7 GB, created ", id))) << p.out;
  EXPECT_TRUE(p.out.ends_with(", encryption unknown\n")) << p.out;
  EXPECT_EQ(count(p.out, "\n"), 1u) << p.out;

  fake.override({.method = "GET", .path = statusPath, .status = 404, .body = R"({"detail": "gone"})"});
  auto js = vorn({"volume", "show", "backups", "-o", "json"});
  EXPECT_EQ(js.code, 0) << js.err;
  json shown = json::parse(js.out);
  json rec = shown["volume"];
  EXPECT_EQ(keysOf(shown), (std::set<std::string>{"volume"}));
  EXPECT_EQ(keysOf(rec), (std::set<std::string>{"id", "name", "size_bytes", "presentation_type", "encryption",
                                                "nbd_device", "created_at", "storage_target_id", "appliance"}));
  EXPECT_EQ(rec["appliance"], (json{{"container", "vorn-backups"}}));
  EXPECT_EQ(rec["size_bytes"], 10 * GiB);
  EXPECT_TRUE(rec["encryption"].is_null());

  // A volume that does not exist is still an error.
  auto none = vorn({"volume", "show", "nothing"});
  EXPECT_EQ(none.code, 4);
  EXPECT_EQ(none.err, "vorn: no volume named \"nothing\" (yours: backups)\n");
}

// ---------------------------------------------------------------- delete

TEST_F(VolumeE2E, DeleteNeedsConfirmation) {
  addVolume("backups", 10 * GiB, {{"container", "vorn-backups"}});
  auto p = vorn({"volume", "delete", "backups"}, std::string("y\n"));  // a pipe is no terminal
  EXPECT_EQ(p.code, 5);
  EXPECT_EQ(p.err,
            "vorn: Delete volume backups (10.7 GB)? The appliance is disconnected; data stays restorable until "
            "purged. (add --yes to confirm non-interactively)\n");
  EXPECT_TRUE(requests("DELETE").empty());
}

TEST_F(VolumeE2E, DeleteOfANameTwoVolumesShareDeletesNothing) {
  json first = addVolume("backups", 10 * GiB);
  json second = addVolume("backups", 20 * GiB);
  auto p = vorn({"volume", "delete", "backups", "--yes"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, fmt::format("vorn: \"backups\" names 2 volumes (ids {}, {}); nothing was done: give the id of the "
                               "one you mean, or a name only it has\n",
                               first["id"].get<std::int64_t>(), second["id"].get<std::int64_t>()));
  EXPECT_TRUE(requests("DELETE").empty());
}

TEST_F(VolumeE2E, DeleteStorageGone) {
  json v = addVolume("backups", 10 * GiB);
  auto p = vorn({"volume", "delete", "backups", "--storage-gone", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  auto dels = requests("DELETE");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].target, fmt::format("/v1/volumes/{}?storage_gone=1", v["id"].get<std::int64_t>()));
}

TEST_F(VolumeE2E, DeleteWithoutAgent) {
  addVolume("backups", 10 * GiB, {{"container", "vorn-backups"}, {"state", "running"}});
  auto p = vorn({"volume", "delete", "backups", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out,
            "deleted volume backups; `vorn volume deleted list` shows it until purged\n"
            "stopping its appliance vorn-backups on this computer (its last writes reach the vault first)\u2026\n"
            "Its appliance is still on the computer that ran it: `vorn appliance cleanup --names backups` prints the "
            "steps to clear it.\n");
}

TEST_F(VolumeE2E, DeleteGivesUpOnAnAgentThatCannotBeReached) {
  // The socket's queue is full: vorn waits its 2 seconds for the connection,
  // not the hour it allows the removal itself.
  FullBacklogListener listener(agentSocket());
  if (!listener.full()) GTEST_SKIP() << "this kernel does not hold connections back";
  addVolume("backups", 10 * GiB, {{"container", "vorn-backups"}});
  auto p = vorn({"volume", "delete", "backups", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_TRUE(p.out.ends_with("Its appliance is still on the computer that ran it: `vorn appliance cleanup --names "
                              "backups` prints the steps to clear it.\n"))
      << p.out;
}

// The agent takes the volume's folder off this computer first (it finds
// the folder holding the volume's share, and forgets the wanted mount),
// then its appliance, as the app's Delete does; a folder it could not
// unmount is said, and the appliance still goes.
TEST_F(VolumeE2E, DeleteAsksTheAgentToUnmountTheVolumeAndRemoveTheAppliance) {
  FakeAgent agent(agentSocket());
  ASSERT_EQ(agent.start(), "");
  agent.reply("appliance.remove", Step::result({{"removed", "vorn-backups"}}));
  agent.reply("mount.detach", Step::result({{"detached", "/Users/ann/Vornvale/backups"}}));
  const std::int64_t id = addVolume("backups", 10 * GiB, {{"container", "vorn-backups"}})["id"];

  auto p = vorn({"volume", "delete", "backups", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out,
            "deleted volume backups; `vorn volume deleted list` shows it until purged\n"
            "stopping its appliance vorn-backups on this computer (its last writes reach the vault first)\u2026\n"
            "its appliance vorn-backups is removed from this computer\n");
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].line, fmt::format(R"({{"id":1,"jsonrpc":"2.0","method":"mount.detach","params":{{"name":"backups","volume_id":{}}}}})", id));
  EXPECT_EQ(calls[1].line,
            R"({"id":1,"jsonrpc":"2.0","method":"appliance.remove","params":{"container":"vorn-backups"}})");

  agent.reply("mount.detach", Step::error(-32002, "unmount: Resource busy"));
  addVolume("pics", 10 * GiB, {{"container", "vorn-pics"}});
  p = vorn({"volume", "delete", "pics", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_NE(p.out.find("its folder on this computer may still be mounted: unmount: Resource busy\n"), std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("its appliance vorn-pics is removed from this computer"), std::string::npos) << p.out;
}

// The appliance removed is the one the volume list gives the volume, by
// the rule the agent's volumes.remove follows: a container's name proves
// nothing, so docs, made as vault (its appliance vorn-vault) and renamed,
// takes vorn-vault with it though a new volume is named vault.
TEST_F(VolumeE2E, DeleteRemovesTheApplianceTheListGivesTheVolume) {
  FakeAgent agent(agentSocket());
  ASSERT_EQ(agent.start(), "");
  agent.reply("appliance.remove", Step::result({{"removed", "vorn-vault"}}));
  agent.reply("mount.detach", Step::result({{"detached", "/Users/ann/Vornvale/docs"}}));
  addVolume("docs", 10 * GiB, {{"container", "vorn-vault"}});
  addVolume("vault", 10 * GiB);
  addVolume("pics", 10 * GiB, {{"container", "vorn-pics"}});
  const struct {
    std::string volume, container;
  } cases[] = {{"docs", "vorn-vault"}, {"pics", "vorn-pics"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    const std::size_t before = agent.count("appliance.remove");
    auto p = vorn({"volume", "delete", c.volume, "--yes"});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_NE(p.out.find("its appliance " + c.container + " is removed from this computer"), std::string::npos) << p.out;
    ASSERT_EQ(agent.count("appliance.remove"), before + 1);
    EXPECT_NE(agent.calls().back().line.find(R"("params":{"container":")" + c.container + R"("})"), std::string::npos)
        << agent.calls().back().line;
  }
}

// A volume named 12 is found by the text 12, even when another volume has
// id 12: the command goes ahead with it.
TEST_F(VolumeE2E, ANameWinsOverAnId) {
  fake.withState([&](FakeControlPlane::State& s) { s.nextId = 12; });
  addVolume("vault", 10 * GiB);  // id 12
  const std::int64_t named = addVolume("12", 10 * GiB)["id"];
  auto p = vorn({"volume", "status", "12", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(requests("GET", fmt::format("/v1/volumes/{}/status", named)).size(), 1u);
  p = vorn({"volume", "delete", "12", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(requests("DELETE", fmt::format("/v1/volumes/{}", named)).size(), 1u);
  EXPECT_TRUE(requests("DELETE", "/v1/volumes/12").empty());
}

// A status about another volume is not shown as this one's, in any form:
// the command fails and says so, as the agent does.
TEST_F(VolumeE2E, StatusAndShowOfAnotherVolumeFail) {
  const std::int64_t docs = addVolume("docs", 10 * GiB)["id"];
  const std::int64_t vault = addVolume("vault", 10 * GiB)["id"];
  const std::vector<json> others = {json{{"id", vault}, {"name", "vault"}}, json{{"name", "vault"}},
                                    json{{"id", std::to_string(vault) + ".0"}, {"name", "vault"}}};
  for (const json& other : others) {
    fake.override({.method = "GET", .path = fmt::format("/v1/volumes/{}/status", docs),
                   .body = json{{"volume", other}, {"sync", {{"percent", 100}}}}.dump(), .times = 100});
    for (const char* command : {"status", "show"})
      for (const char* format : {"table", "plain", "json"}) {
        SCOPED_TRACE(other.dump() + " " + command + " " + format);
        auto p = vorn({"volume", command, "docs", "-o", format});
        EXPECT_NE(p.code, 0);
        EXPECT_EQ(p.out, "");
        EXPECT_NE(p.err.find("is of "), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("vault"), std::string::npos) << p.err;
      }
    fake.clearOverrides();
  }
}

TEST_F(VolumeE2E, DeleteWhenTheAgentFailsOrAnswersAnything) {
  // Either way the volume is deleted. The agent answers once the appliance
  // is removed: any answer without an error says so, whatever it holds; an
  // error or a connection closed without an answer leaves the notice that
  // names the cleanup.
  const std::string removed = "its appliance vorn-backups is removed from this computer\n";
  const std::string stillOn =
      "Its appliance is still on the computer that ran it: `vorn appliance cleanup --names backups` prints the "
      "steps to clear it.\n";
  struct Case {
    std::string name;
    Step step;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"an error", Step::error(-32002, "docker rm failed: no such container"), stillOn},
      {"no answer", Step::close(), stillOn},
      {"another container", Step::result({{"removed", "vorn-other"}}), removed},
      {"an empty result", Step::result(json::object()), removed},
      {"a result of null", Step::result(nullptr), removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.withState([](FakeControlPlane::State& s) { s.volumes.clear(); });
    FakeAgent agent(agentSocket());
    ASSERT_EQ(agent.start(), "");
    agent.reply("appliance.remove", c.step);
    agent.reply("mount.detach", Step::result({{"detached", "/Users/ann/Vornvale/backups"}}));
    addVolume("backups", 10 * GiB, {{"container", "vorn-backups"}});

    auto p = vorn({"volume", "delete", "backups", "--yes"});
    ASSERT_FALSE(p.timedOut);
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out,
              "deleted volume backups; `vorn volume deleted list` shows it until purged\n"
              "stopping its appliance vorn-backups on this computer (its last writes reach the vault first)\u2026\n" +
                  c.last);
    EXPECT_EQ(agent.count("appliance.remove"), 1u);
  }
}

TEST_F(VolumeE2E, DeleteOfAnApplianceWithoutContainerSkipsTheAgent) {
  FakeAgent agent(agentSocket());
  ASSERT_EQ(agent.start(), "");
  addVolume("backups", 10 * GiB, {{"state", "running"}});
  auto p = vorn({"volume", "delete", "backups", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out,
            "deleted volume backups; `vorn volume deleted list` shows it until purged\n"
            "Its appliance is still on the computer that ran it: `vorn appliance cleanup --names backups` prints the "
            "steps to clear it.\n");
  EXPECT_EQ(agent.accepted(), 0);
}

TEST_F(VolumeE2E, DeleteInJSONStillCallsTheAgent) {
  FakeAgent agent(agentSocket());
  ASSERT_EQ(agent.start(), "");
  agent.reply("appliance.remove", Step::result({{"removed", "vorn-backups"}}));
  agent.reply("mount.detach", Step::result({{"detached", "/Users/ann/Vornvale/backups"}}));
  json v = addVolume("backups", 10 * GiB, {{"container", "vorn-backups"}});
  auto p = vorn({"volume", "delete", "backups", "--yes", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  json reply = json::parse(p.out);  // the reply alone
  EXPECT_EQ(reply["id"], v["id"]);
  EXPECT_EQ(agent.count("appliance.remove"), 1u);

  json w = addVolume("other", 10 * GiB, {{"container", "vorn-other"}});
  auto q = vorn({"volume", "delete", "other", "--yes", "-q"});
  EXPECT_EQ(q.code, 0);
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(agent.count("appliance.remove"), 2u);
}

TEST_F(VolumeE2E, DeleteDoesNotTrustAnotherUsersAgent) {
  ForeignAgent foreign;
  if (!foreign.available()) GTEST_SKIP() << "needs root to run a listener as another user";
  addVolume("backups", 10 * GiB, {{"container", "vorn-backups"}});
  extraEnv.push_back("VORN_AGENT_SOCKET=" + foreign.path());
  auto p = vorn({"volume", "delete", "backups", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_TRUE(p.out.ends_with("prints the steps to clear it.\n")) << p.out;
  EXPECT_FALSE(foreign.sawRequest());
}

// ---------------------------------------------------------------- status --watch

// The drawings in a watch run's output, each from the clearing sequence on.
std::vector<std::string> drawings(const std::string& out) {
  std::vector<std::string> parts;
  for (auto p = out.find(kClear); p != std::string::npos;) {
    auto next = out.find(kClear, p + kClear.size());
    parts.push_back(out.substr(p, next == std::string::npos ? std::string::npos : next - p));
    p = next;
  }
  return parts;
}

TEST_F(VolumeE2E, WatchRedrawsUntilInterrupted) {
  json v = addVolume("backups", 10 * GiB);
  auto p = runVornInterrupted({"volume", "status", "backups", "--watch", "--every", "1s"}, env(),
                              [](const std::string& out) {
                                // Two whole drawings: the second one's last row has arrived.
                                return count(out, kClear) >= 2 && out.ends_with(" ago)\n");
                              });
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.signal, 0);
  EXPECT_EQ(p.err, "");
  auto parts = drawings(p.out);
  ASSERT_GE(parts.size(), 2u) << p.out;
  EXPECT_TRUE(p.out.starts_with(kClear)) << p.out;
  const std::regex header(R"(^\x1b\[2J\x1b\[Hvorn volume status backups  \(every 1s, Ctrl-C to stop\)  \d\d:\d\d:\d\d\n\n)");
  for (const auto& d : parts) {
    EXPECT_TRUE(std::regex_search(d, header)) << d;
    // The readings are old: the row says when they are from and how old.
    EXPECT_NE(d.find("\nMeasured:          as of 2026-09-20 10:00 ("), std::string::npos) << d;
  }
  // The last drawing stays, followed by one empty line.
  EXPECT_TRUE(parts.back().ends_with(" ago)\n\n")) << parts.back();
  EXPECT_GE(requests("GET", fmt::format("/v1/volumes/{}/status", v["id"].get<std::int64_t>())).size(), 2u);
}

TEST_F(VolumeE2E, WatchEndsOnInterruptThatItsStarterBlockedOrIgnored) {
  // Started by a program that blocks (or ignores) the interrupt and hands it
  // on through exec: Ctrl-C still ends the redrawing, with the empty line.
  addVolume("backups", 10 * GiB);
  for (const char* how : {"signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})",
                          "signal.signal(signal.SIGINT, signal.SIG_IGN)"}) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                      fmt::format("import os, signal, sys\n{}\nos.execv(sys.argv[1], sys.argv[1:])", how),
                                      VORN_BIN, "volume", "status", "backups", "--watch", "--every", "1s"};
    testsupport::RunOptions o{
        .env = testsupport::vornEnvironment(env()), .timeout = std::chrono::seconds(20), .outTerminal = true};
    bool sent = false;
    o.watch = [&](testsupport::Running& r) {
      if (!sent && r.out().ends_with(" ago)\n")) {
        sent = true;
        r.signal(SIGINT);
      }
    };
    auto p = testsupport::run(argv, o);
    EXPECT_FALSE(p.timedOut) << how;
    EXPECT_EQ(p.code, 0) << how << "\n" << p.err;
    EXPECT_TRUE(p.out.ends_with(" ago)\n\n")) << how;
  }
}

// Ctrl-C while a request hangs cancels it: the command ends at once with
// the interrupt's exit code (130), not when the server answers.
TEST_F(VolumeE2E, WatchInterruptCancelsAHungRequest) {
  json v = addVolume("backups", 10 * GiB);
  const std::string path = fmt::format("/v1/volumes/{}/status", v["id"].get<std::int64_t>());
  testsupport::RunOptions o{.env = env(), .timeout = std::chrono::seconds(20), .outTerminal = true};
  std::atomic<bool> sent{false};
  std::atomic<const testsupport::Running*> running{nullptr};
  o.watch = [&](testsupport::Running& r) {
    if (!running && r.out().ends_with(" ago)\n")) {
      // The next status request gets no answer for a minute.
      fake.override({.method = "GET", .path = path, .delay = std::chrono::seconds(60)});
      running = &r;
    }
  };
  // Once that request is in flight (no output shows it), Ctrl-C.
  std::jthread interrupter([&](std::stop_token stop) {
    while (!stop.stop_requested() && !sent) {
      if (running && requests("GET", path).size() >= 2) {
        running.load()->signal(SIGINT);
        sent = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto p = testsupport::runVorn({"volume", "status", "backups", "--watch", "--every", "1s"}, o);
  interrupter.request_stop();
  interrupter.join();
  EXPECT_FALSE(p.timedOut);
  EXPECT_TRUE(sent);
  EXPECT_EQ(p.code, 130) << p.err;
  EXPECT_EQ(p.err, "vorn: interrupted\n");
  EXPECT_TRUE(p.out.ends_with(" ago)\n\n")) << p.out;
}

// Into a pipe (or a file) the drawings follow one another without the
// terminal's clearing sequence.
TEST_F(VolumeE2E, WatchIntoAPipeDoesNotClear) {
  addVolume("backups", 10 * GiB);
  testsupport::RunOptions o{.env = env(), .timeout = std::chrono::seconds(20)};
  bool sent = false;
  o.watch = [&](testsupport::Running& r) {
    if (!sent && count(r.out(), "(every 1s, Ctrl-C to stop)") >= 2 && r.out().ends_with(" ago)\n")) {
      sent = true;
      r.signal(SIGINT);
    }
  };
  auto p = testsupport::runVorn({"volume", "status", "backups", "--watch", "--every", "1s"}, o);
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_TRUE(sent);
  EXPECT_EQ(p.out.find('\x1b'), std::string::npos) << p.out;
  EXPECT_TRUE(p.out.starts_with("vorn volume status backups  (every 1s, Ctrl-C to stop)  ")) << p.out;
}

TEST_F(VolumeE2E, WatchShowsAFailedRequestAndGoesOn) {
  json v = addVolume("backups", 10 * GiB);
  const std::string path = fmt::format("/v1/volumes/{}/status", v["id"].get<std::int64_t>());
  bool armed = false;
  auto p = runVornInterrupted({"volume", "status", "backups", "--watch", "--every", "1s"}, env(),
                              [&](const std::string& out) {
                                // After the first drawing the next request fails once.
                                if (!armed && out.ends_with(" ago)\n")) {
                                  fake.override({.method = "GET", .path = path, .status = 500,
                                                 .body = R"({"detail": "status store down"})"});
                                  armed = true;
                                }
                                // A good drawing after the failed one.
                                auto failed = out.find("error: ");
                                return failed != std::string::npos && count(out.substr(failed), kClear) >= 1 &&
                                       out.ends_with(" ago)\n");
                              });
  EXPECT_EQ(p.code, 0) << p.err;
  auto parts = drawings(p.out);
  ASSERT_GE(parts.size(), 3u) << p.out;
  EXPECT_TRUE(std::regex_search(parts[1], std::regex(R"(Ctrl-C to stop\)  \d\d:\d\d:\d\d\n\n)"
                                                     R"(error: API error 500 on /v1/volumes/\d+/status: status store down\n$)")))
      << parts[1];
  EXPECT_NE(parts[2].find("Measured:"), std::string::npos);
}

TEST_F(VolumeE2E, WatchIntervalAndFormats) {
  addVolume("backups", 10 * GiB);
  // Below one second falls back to the 2s default.
  auto p = runVornInterrupted({"volume", "status", "backups", "--watch", "--every", "500ms"}, env(),
                              [](const std::string& out) { return out.ends_with(" ago)\n"); });
  EXPECT_EQ(p.code, 0);
  EXPECT_NE(p.out.find("(every 2s, Ctrl-C to stop)"), std::string::npos) << p.out;

  // The largest interval waits after its one drawing.
  auto longest = runVornInterrupted({"volume", "status", "backups", "--watch", "--every", "2562047h47m16.854775807s"},
                                    env(), [](const std::string& out) { return out.ends_with(" ago)\n"); });
  EXPECT_EQ(longest.code, 0);
  EXPECT_EQ(count(longest.out, kClear), 1u) << longest.out;
  EXPECT_NE(longest.out.find("(every 2562047h47m16.854775807s, Ctrl-C to stop)"), std::string::npos);

  // Plain redraws the flattened pairs.
  auto plain = runVornInterrupted({"volume", "status", "backups", "--watch", "-o", "plain"}, env(),
                                  [](const std::string& out) { return out.find("volume.size_bytes\t") != std::string::npos; });
  EXPECT_EQ(plain.code, 0);
  EXPECT_NE(plain.out.find("(every 2s, Ctrl-C to stop)"), std::string::npos);
  EXPECT_NE(plain.out.find("\nsync.pending_bytes\t2500000\n"), std::string::npos) << plain.out;

  // JSON is refused before any status request.
  fake.clearJournal();
  auto js = vorn({"volume", "status", "backups", "--watch", "-o", "json"});
  EXPECT_EQ(js.code, 2);
  EXPECT_EQ(js.err, "vorn: --watch prints for a terminal; use a loop with -o json for scripts\n");
  EXPECT_EQ(js.out, "");
  for (const auto& r : fake.journal()) EXPECT_FALSE(r.path.ends_with("/status")) << r.path;
}

TEST_F(VolumeE2E, StatusErrors) {
  addVolume("backups", 10 * GiB);
  auto missing = vorn({"volume", "status", "nothing"});
  EXPECT_EQ(missing.code, 4);
  EXPECT_EQ(missing.err, "vorn: no volume named \"nothing\" (yours: backups)\n");

  fake.override({.method = "GET", .path = "/v1/volumes/*", .status = 500, .body = R"({"detail": "down"})"});
  auto failed = vorn({"volume", "status", "backups"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with("vorn: API error 500 on /v1/volumes/")) << failed.err;

  auto args = vorn({"volume", "status"});
  EXPECT_EQ(args.code, 2);
  EXPECT_EQ(args.err, "vorn: accepts 1 arg(s), received 0\n" + kUsageHint);
}

}  // namespace
}  // namespace vorn::volumetest
