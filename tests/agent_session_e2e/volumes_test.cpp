// Wanted-mount restore, volume removal and resize, views and iSCSI details,
// run in-process with scaled waits against the fake control plane, the fake
// limactl and the fake mount tools (which the agent finds through
// VORNVALE_SYSTEM_ROOT, HOME and VORNVALE_CONFIG_DIR, set for each test).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <fmt/format.h>

#include "cli/internal/agent/appliance.hpp"
#include "cli/internal/agent/engine.hpp"
#include "cli/internal/agent/mount.hpp"
#include "cli/internal/agent/tokenstore.hpp"
#include "cli/internal/agent/volumes.hpp"
#include "cli/internal/agent/wanted.hpp"
#include "tests/agent_session_e2e/support.hpp"
#include "tests/fakes/control_plane/appliance_routes.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/support/scoped.hpp"

namespace vorn::sessiontest {
namespace {

using namespace agent;
using fakes::ApplianceReplies;
using fakes::FakeControlPlane;
using testsupport::ScopedEnv;

constexpr auto ms = [](int n) { return std::chrono::milliseconds(n); };

class Volumes_ : public ::testing::Test {
 protected:
  void SetUp() override {
    ann = fake.addUser("vt_ann_login", "ann@example.com", false, "Ann Co");
    ASSERT_TRUE(fake.start());
    std::string tool = readFile(std::string(VORN_SOURCE_DIR) + "/tests/fakes/engine/fake-mount-tool");
    for (const char* p : {"/sbin/mount_smbfs", "/sbin/mount_nfs", "/usr/sbin/diskutil", "/sbin/umount", "/sbin/mount"})
      mac.writeOwned(mac.root() + p, tool, 0755);
    mac.writeOwned(mac.limactl(), readFile(std::string(VORN_SOURCE_DIR) + "/tests/fakes/engine/fake-limactl"), 0755);
    ::mkdir((mac.root() + "/etc").c_str(), 0755);
    limactlState({{"vm", {{"status", "Running"}}},
                  {"containers", {{"vorn-9", {{"state", "running"}, {"label", FakeControlPlane::bucketOf(ann)},
                                              {"logs", "iqn.2026-09.io.vornvale:docs\nCHAP user: u9\nCHAP secret: s9\n"}}}}}});

    opts.APIBase = fake.url();
    opts.Limactl = mac.limactl();
    a = std::make_unique<Agent>(opts);
    ASSERT_TRUE(a->setSession(SavedToken{.Token = "vt_ann_login", .Email = "ann@example.com", .APIBase = fake.url()}));
    engine = std::make_shared<Engine>(EngineTools::from(opts), "", nullptr);
    mounts = std::make_shared<Mounts>(*a, engine, MountTools::system());
    apps = std::make_shared<Appliances>(*a, engine);
    wanted = std::make_shared<WantedMounts>(wantedMountsPath());
    mounts->setWanted(wanted);
    vols = std::make_shared<agent::Volumes>(*a, engine, mounts, apps, wanted,
                                            VolumeTiming{.poll = ms(5), .resizeLimit = ms(3000), .viewLimit = ms(3000), .retry = ms(5)});
    docs = fake.addVolume("vt_ann_login", "docs", 1 << 30, "nfs")["id"];
    appliances.set(docs, {{"identity", {{"container", "vorn-9"}, {"nfs_port", 2049}}}});
  }
  void TearDown() override { fake.stop(); }

  // The local methods of mounts, appliances and volumes, in the agent's table.
  void registerLocals() {
    registerMountMethods(*a, mounts, wanted);
    registerApplianceMethods(*a, apps);
    registerVolumeMethods(*a, vols);
  }
  void limactlState(const json& s) { mac.writeOwned(mac.root() + "/bin/limactl-state.json", s.dump(), 0644); }
  std::string table() const { return readFile(mac.root() + "/etc/mtab"); }
  std::string root() const { return home.path("Vornvale"); }
  std::vector<FakeControlPlane::Recorded> requests(const std::string& method, const std::string& path) {
    std::vector<FakeControlPlane::Recorded> out;
    for (auto& r : fake.journal())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  // The status route answers these replies in turn, the last one for good.
  void statusSequence(int64_t id, std::vector<json> replies) {
    auto queue = std::make_shared<std::deque<json>>(replies.begin(), replies.end());
    fake.route("GET", "/v1/volumes/{volume_id}/status", [queue, id](FakeControlPlane::Call& c) {
      auto v = c.state.volumes.find(c.idParam("volume_id"));
      if (v == c.state.volumes.end()) return FakeControlPlane::Reply::error(404, "volume not found");
      if (c.idParam("volume_id") != id || queue->empty()) return FakeControlPlane::Reply::ok({{"volume", v->second}});
      json r = queue->front();
      if (queue->size() > 1) queue->pop_front();
      return FakeControlPlane::Reply::ok(r);
    });
  }

  agenttest::AgentHome home;
  FakeMac mac{home};
  ScopedEnv envRoot{"VORNVALE_SYSTEM_ROOT", mac.root().c_str()};
  ScopedEnv envHome{"HOME", home.dir().c_str()};
  ScopedEnv envConfig{"VORNVALE_CONFIG_DIR", home.path("config").c_str()};
  FakeControlPlane fake;
  ApplianceReplies appliances{fake};
  FakeControlPlane::User ann;
  Options opts;
  std::unique_ptr<Agent> a;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Mounts> mounts;
  std::shared_ptr<Appliances> apps;
  std::shared_ptr<WantedMounts> wanted;
  std::shared_ptr<agent::Volumes> vols;
  int64_t docs = 0;
};

TEST_F(Volumes_, RestorePutsBackWantedMountsAndDropsOnlyWhatTheServiceNoLongerHas) {
  int64_t broken = fake.addVolume("vt_ann_login", "broken", 1 << 30, "nfs")["id"];
  fake.override({.method = "GET", .path = fmt::format("/v1/volumes/{}/status", broken), .status = 500,
                 .body = R"({"detail":"volume not found in the cache"})", .times = 1000});
  ASSERT_TRUE(wanted->write({{docs, "docs"}, {4242, "gone"}, {broken, "broken"}}));
  wanted->restore({}, *a, *engine, *mounts, {.limit = ms(3000), .every = ms(10)});
  EXPECT_NE(table().find(" on " + root() + "/docs (nfs, vers=4,port=2049)"), std::string::npos) << table();
  // 404: dropped; a 500 that merely says "not found": kept and retried until the time is up.
  EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs"}, {broken, "broken"}}));
  EXPECT_FALSE(requests("GET", fmt::format("/v1/volumes/{}/status", broken)).empty());

  // Not signed in: nothing is tried until the time is up, and the file stays.
  a->replaceSession(nullptr);
  fake.clearJournal();
  wanted->restore({}, *a, *engine, *mounts, {.limit = ms(100), .every = ms(10)});
  EXPECT_TRUE(fake.journal().empty());
  EXPECT_EQ(wanted->read().size(), 2u);
}

TEST_F(Volumes_, SeedingKeepsOnlyVolumeFolders) {
  int64_t b = fake.addVolume("vt_ann_login", "b", 1 << 30, "nfs")["id"];
  (void)b;
  mac.writeOwned(mac.root() + "/etc/mtab",
                 fmt::format("127.0.0.1:/docs on {0}/docs (nfs, x)\n127.0.0.1:/view-x on {0}/b-view-x (nfs, x)\n", root()), 0644);
  ASSERT_TRUE(wanted->seed({}, *a, *mounts));
  EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs"}}));
  // Nothing mounted: a seeded empty list is null, and the restore ends at once.
  mac.writeOwned(mac.root() + "/etc/mtab", "", 0644);
  ASSERT_TRUE(wanted->seed({}, *a, *mounts));
  EXPECT_EQ(readFile(wanted->path()), "null");
  auto t0 = std::chrono::steady_clock::now();
  wanted->restore({}, *a, *engine, *mounts, {.limit = std::chrono::minutes(5), .every = ms(10)});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
  a->replaceSession(nullptr);
  EXPECT_FALSE(wanted->seed({}, *a, *mounts));
}

TEST_F(Volumes_, ResizeFollowsTheApplianceAndPutsTheMountBack) {
  const std::string path = fmt::format("/v1/volumes/{}", docs);
  json volume = fake.withState([&](FakeControlPlane::State& s) { return s.volumes[docs]; });
  auto sized = [&](int64_t n, json extra = json::object()) {
    json v = volume;
    v["size_bytes"] = n;
    json r = {{"volume", v}};
    r.merge_patch(extra);
    return r;
  };
  const int64_t one = 1 << 30, two = int64_t{2} << 30;
  // Same size: nothing posted.
  EXPECT_EQ(*vols->resize({}, {{"volume_id", docs}, {"size_bytes", one}}),
            (json{{"volume_id", docs}, {"name", "docs"}, {"size_bytes", one}, {"changed", false}}));
  EXPECT_TRUE(requests("POST", path + "/grow").empty());

  // Grows while running, then has the new size; not mounted: not remounted.
  statusSequence(docs, {sized(one), sized(one, {{"resize", {{"phase", "copying"}}}}),
                        sized(one, {{"sync", {{"local", {{"RESIZE_RUNNING", "yes"}}}}}}), sized(two)});
  EXPECT_EQ(*vols->resize({}, {{"volume_id", docs}, {"size_bytes", two}}),
            (json{{"volume_id", docs}, {"name", "docs"}, {"size_bytes", two}, {"changed", true}, {"remounted", false}}));
  ASSERT_EQ(requests("POST", path + "/grow").size(), 1u);
  EXPECT_EQ(requests("POST", path + "/grow")[0].bodyJSON(), (json{{"size_bytes", two}}));

  // The appliance gives up: its last line.
  fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["size_bytes"] = one; });
  statusSequence(docs, {sized(one), sized(one, {{"sync", {{"local", {{"RESIZE_TARGET_BYTES", std::to_string(two)},
                                                                      {"RESIZE_EXIT", "3"},
                                                                      {"RESIZE_LAST_LINE", "resize2fs: No space left"}}}}}})});
  auto failed = vols->resize({}, {{"volume_id", docs}, {"size_bytes", two}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the appliance could not grow docs: resize2fs: No space left");

  // Still running when the time is up.
  fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["size_bytes"] = one; });
  statusSequence(docs, {sized(one), sized(one, {{"sync", {{"local", {{"RESIZE_RUNNING", "yes"}}}}}})});
  auto slow = agent::Volumes(*a, engine, mounts, apps, wanted, {.poll = ms(5), .resizeLimit = ms(100)})
                  .resize({}, {{"volume_id", docs}, {"size_bytes", two}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(),
            "grow of docs is still running on the appliance; the volume keeps working and the mount follows when it finishes");

  // Mounted: detached and attached again.
  ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}}));
  fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["size_bytes"] = two; });
  statusSequence(docs, {sized(two), sized(one)});
  EXPECT_EQ((*vols->resize({}, {{"volume_id", docs}, {"size_bytes", one}}))["remounted"], true);
  std::string log = readFile(mac.root() + "/etc/mount-argv.log");
  EXPECT_NE(log.find("diskutil\tunmount\t" + root() + "/docs"), std::string::npos);
  EXPECT_NE(table().find(root() + "/docs (nfs"), std::string::npos);
}

// A caller that says the size its user saw and which way it goes: a volume
// resized since by another client, or a size that would go the other way,
// is refused and nothing is posted; a caller that says neither still gets
// the direction from the sizes.
TEST_F(Volumes_, ResizeGoesOnlyTheWayTheUserMeantFromTheSizeTheUserSaw) {
  const std::string path = fmt::format("/v1/volumes/{}", docs);
  const int64_t one = 1 << 30, two = int64_t{2} << 30, three = int64_t{3} << 30;
  auto posts = [&] { return requests("POST", path + "/grow").size() + requests("POST", path + "/shrink").size(); };
  // Grown elsewhere from 1 to 3 GiB while the user, who saw 1, asks 2: not a shrink.
  fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["size_bytes"] = three; });
  auto grown = vols->resize({}, {{"volume_id", docs}, {"size_bytes", two}, {"direction", "grow"}, {"seen_size_bytes", one}});
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().text(), "docs is 3 GiB now, not the 1 GiB the resize was chosen at; nothing was changed");
  EXPECT_EQ(toRPCError(grown.error()).Code, -32002);
  // Sizes that read alike in GiB are told in bytes.
  auto near = vols->resize({}, {{"volume_id", docs}, {"size_bytes", two}, {"seen_size_bytes", three + 1}});
  ASSERT_FALSE(near);
  EXPECT_EQ(near.error().text(), fmt::format("docs is {} bytes now, not the {} bytes the resize was chosen at; nothing "
                                             "was changed", three, three + 1));
  // A direction the sizes contradict.
  auto wrongWay = vols->resize({}, {{"volume_id", docs}, {"size_bytes", two}, {"direction", "grow"}});
  ASSERT_FALSE(wrongWay);
  EXPECT_EQ(wrongWay.error().text(), "docs is 3 GiB now: growing to 2 GiB would shrink it; nothing was changed");
  for (const json& bad : {json{{"direction", "sideways"}}, json{{"seen_size_bytes", 0}}, json{{"seen_size_bytes", "x"}}}) {
    json p = {{"volume_id", docs}, {"size_bytes", two}};
    p.update(bad);
    auto r = vols->resize({}, p);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(toRPCError(r.error()).Code, -32602) << bad.dump();
  }
  EXPECT_EQ(posts(), 0u);
  // As seen, the way meant: posted.
  statusSequence(docs, {json{{"volume", {{"name", "docs"}, {"size_bytes", three}}}},
                        json{{"volume", {{"name", "docs"}, {"size_bytes", two}}}}});
  auto shrunk = vols->resize({}, {{"volume_id", docs}, {"size_bytes", two}, {"direction", "shrink"}, {"seen_size_bytes", three}});
  ASSERT_TRUE(shrunk) << shrunk.error().text();
  ASSERT_EQ(requests("POST", path + "/shrink").size(), 1u);
  EXPECT_EQ(requests("POST", path + "/shrink")[0].bodyJSON(), (json{{"size_bytes", two}}));
}

// A status without the volume's size: the volume list's size is the one
// the resize is checked against; with neither giving it, the size the user
// saw stands, and a caller that says nothing of it is refused.
TEST_F(Volumes_, ResizeTakesTheListedSizeWhenTheStatusGivesNone) {
  const std::string path = fmt::format("/v1/volumes/{}", docs);
  const int64_t one = 1 << 30, two = int64_t{2} << 30, three = int64_t{3} << 30;
  auto posts = [&] { return requests("POST", path + "/grow").size() + requests("POST", path + "/shrink").size(); };
  const json sizeless = {{"volume", {{"name", "docs"}}}};
  fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["size_bytes"] = one; });

  // Listed at 1 GiB, seen at 1 GiB: grown to 2.
  statusSequence(docs, {sizeless, json{{"volume", {{"name", "docs"}, {"size_bytes", two}}}}});
  auto grown = vols->resize({}, {{"volume_id", docs}, {"size_bytes", two}, {"direction", "grow"}, {"seen_size_bytes", one}});
  ASSERT_TRUE(grown) << grown.error().text();
  EXPECT_EQ(requests("POST", path + "/grow").size(), 1u);

  // Listed at 3 GiB, seen at 1: refused on the listed size.
  fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["size_bytes"] = three; });
  statusSequence(docs, {sizeless});
  auto moved = vols->resize({}, {{"volume_id", docs}, {"size_bytes", two}, {"seen_size_bytes", one}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "docs is 3 GiB now, not the 1 GiB the resize was chosen at; nothing was changed");

  // Neither read gives a size: what the user saw stands; nothing to go by refuses.
  fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["size_bytes"] = two; });
  fake.route("GET", "/v1/volumes", [](FakeControlPlane::Call& c) {
    json list = json::array();
    for (const auto& [id, v] : c.state.volumes) {
      json sizeless = v;
      sizeless.erase("size_bytes");
      list.push_back(sizeless);
    }
    return FakeControlPlane::Reply::ok(list);
  });
  statusSequence(docs, {sizeless, json{{"volume", {{"name", "docs"}, {"size_bytes", one}}}}});
  auto shrunk = vols->resize({}, {{"volume_id", docs}, {"size_bytes", one}, {"seen_size_bytes", two}});
  ASSERT_TRUE(shrunk) << shrunk.error().text();
  EXPECT_EQ(requests("POST", path + "/shrink").size(), 1u);
  statusSequence(docs, {sizeless});
  auto blind = vols->resize({}, {{"volume_id", docs}, {"size_bytes", two}});
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error().text(), "the service gives no size for docs to resize it from; nothing was changed");
  EXPECT_EQ(posts(), 2u);
}

TEST_F(Volumes_, RemoveForgetsTheMountOnlyOnceTheServiceDeleted) {
  ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}}));
  wanted->remember(docs, "docs");
  fake.override({.method = "DELETE", .path = fmt::format("/v1/volumes/{}", docs), .status = 409,
                 .body = R"({"detail":"volume is busy"})"});
  auto refused = vols->remove({}, {{"volume_id", docs}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(toRPCError(refused.error()).Status, 409);
  EXPECT_EQ(wanted->read().size(), 1u);  // still wanted
  EXPECT_NE(table().find(root() + "/docs"), std::string::npos) << table();  // and mounted again

  json r = *vols->remove({}, {{"volume_id", docs}});
  EXPECT_EQ(r["deleted"], true);
  EXPECT_EQ(r["appliance_removed"], true);
  EXPECT_FALSE(r.contains("note"));
  EXPECT_TRUE(wanted->read().empty());
  EXPECT_FALSE(json::parse(readFile(mac.root() + "/bin/limactl-state.json"))["containers"].contains("vorn-9"));

  // Without an appliance: deleted, nothing removed, no note.
  int64_t bare = fake.addVolume("vt_ann_login", "bare", 1 << 30, "nfs")["id"];
  r = *vols->remove({}, {{"volume_id", bare}});
  EXPECT_EQ(r, (json{{"volume_id", bare}, {"deleted", true}, {"result", r["result"]}, {"appliance_removed", false}}));
}

// A removal the service answers without making it (it says no, or names
// another volume), or that fails: the error carries the service's words,
// and this computer is as it was: the folder unmounted for the request is
// mounted again, the volume still wanted, its appliance still there.
TEST_F(Volumes_, RemoveTheServiceDoesNotMakeLeavesThisComputerAsItWas) {
  ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}}));
  wanted->remember(docs, "docs");
  const std::string path = fmt::format("/v1/volumes/{}", docs);
  struct Case {
    std::string name;
    int status;
    std::string body;
    int rpcStatus;
    std::string message;  // how the error's message starts
  };
  const std::vector<Case> cases = {
      {"deleted false", 200, R"({"deleted": false, "detail": "docs has an export in progress; nothing was deleted"})",
       200, "docs has an export in progress; nothing was deleted"},
      {"ok false", 200, R"({"ok": "no", "error": "volume is locked"})", 200, "volume is locked"},
      {"deleted 0, no words", 202, R"({"deleted": 0})", 202,
       fmt::format("the service did not confirm DELETE {}: \"deleted\" is 0", path)},
      {"another volume", 200, R"({"deleted": true, "id": 99, "name": "kilo"})", 200,
       fmt::format("the service did not confirm DELETE {}: \"id\" is 99", path)},
      {"409", 409, R"({"detail": "volume is busy"})", 409, "volume is busy"},
      {"500", 500, R"({"detail": "database away"})", 500, "database away"},
  };
  std::size_t deletes = 0;
  for (const Case& c : cases) {
    for (const json& named : {json{{"volume_id", docs}}, json{{"volume_id", docs}, {"name", "docs"}}}) {
      SCOPED_TRACE(c.name + " " + named.dump());
      fake.override({.method = "DELETE", .path = path, .status = c.status, .body = c.body});
      mac.writeOwned(mac.root() + "/etc/mount-argv.log", "", 0644);
      auto r = vols->remove({}, named);
      ASSERT_FALSE(r);
      const RPCError e = toRPCError(r.error());
      EXPECT_EQ(e.Code, CodeREST);
      EXPECT_EQ(e.Status, c.rpcStatus);
      EXPECT_EQ(e.Message.rfind(c.message, 0), 0u) << e.Message;
      EXPECT_EQ(requests("DELETE", path).size(), ++deletes);
      // Unmounted for the request, then mounted again.
      const std::string log = readFile(mac.root() + "/etc/mount-argv.log");
      EXPECT_NE(log.find("diskutil\tunmount\t" + root() + "/docs"), std::string::npos) << log;
      EXPECT_NE(log.find("mount_nfs\t-o\tvers=4,port=2049\t127.0.0.1:/docs\t" + root() + "/docs"), std::string::npos)
          << log;
      EXPECT_NE(table().find(" on " + root() + "/docs (nfs"), std::string::npos) << table();
      EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs"}}));
      EXPECT_TRUE(json::parse(readFile(mac.root() + "/bin/limactl-state.json"))["containers"].contains("vorn-9"));
    }
  }

  // Not mounted to begin with: nothing is mounted for it.
  ASSERT_TRUE(mounts->detachFolder({}, "docs"));
  fake.override({.method = "DELETE", .path = path, .body = R"({"deleted": false, "detail": "not now"})"});
  auto r = vols->remove({}, {{"volume_id", docs}});
  ASSERT_FALSE(r);
  EXPECT_EQ(toRPCError(r.error()).Message, "not now");
  EXPECT_EQ(table().find(root() + "/docs"), std::string::npos) << table();

  // Mounted, and the folder cannot be mounted again: said, as this
  // computer's own failure; the volume stays wanted, so the next start
  // mounts it.
  ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}}));
  json volume = fake.withState([&](FakeControlPlane::State& s) { return s.volumes[docs]; });
  json elsewhere = volume;
  elsewhere["presentation_type"] = "iscsi";
  statusSequence(docs, {json{{"volume", volume}}, json{{"volume", elsewhere}}});
  fake.override({.method = "DELETE", .path = path, .body = R"({"deleted": false, "detail": "not now"})"});
  r = vols->remove({}, {{"volume_id", docs}});
  ASSERT_FALSE(r);
  EXPECT_EQ(toRPCError(r.error()).Code, CodeLocal);
  EXPECT_EQ(toRPCError(r.error()).Message.rfind("docs was not deleted: not now; its folder could not be mounted again: "
                                                "on a Mac, Vornvale mounts SMB and NFS volumes",
                                                0),
            0u)
      << toRPCError(r.error()).Message;
  EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs"}}));
  EXPECT_TRUE(json::parse(readFile(mac.root() + "/bin/limactl-state.json"))["containers"].contains("vorn-9"));
}

// A resize or a view's release the service says no to: its words, nothing
// changed here (a view's folder mounted again).
TEST_F(Volumes_, ResizeAndViewReleaseTheServiceRefusesChangeNothingHere) {
  const std::string path = fmt::format("/v1/volumes/{}", docs);
  ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}}));
  fake.override({.method = "POST", .path = path + "/grow", .body = R"({"ok": false, "detail": "plan allows 1 GiB"})"});
  mac.writeOwned(mac.root() + "/etc/mount-argv.log", "", 0644);
  auto grown = vols->resize({}, {{"volume_id", docs}, {"size_bytes", int64_t{2} << 30}});
  ASSERT_FALSE(grown);
  EXPECT_EQ(toRPCError(grown.error()).Code, CodeREST);
  EXPECT_EQ(toRPCError(grown.error()).Message, "plan allows 1 GiB");
  EXPECT_EQ(toRPCError(grown.error()).Status, 200);
  EXPECT_EQ(readFile(mac.root() + "/etc/mount-argv.log").find("unmount"), std::string::npos);
  EXPECT_NE(table().find(root() + "/docs (nfs"), std::string::npos);
  // The answer names another volume.
  fake.override({.method = "POST", .path = path + "/grow", .body = R"({"volume": {"id": 99, "name": "kilo"}})"});
  grown = vols->resize({}, {{"volume_id", docs}, {"size_bytes", int64_t{2} << 30}});
  ASSERT_FALSE(grown);
  EXPECT_EQ(toRPCError(grown.error()).Code, CodeREST);

  auto opened = vols->openView({}, {{"volume_id", docs}, {"timestamp", "2026-01-02T03:04:05Z"}, {"name", "v1"}});
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ((*opened)["mounted"], true);
  const std::string folder = root() + "/docs-view-v1";
  ASSERT_NE(table().find(" on " + folder + " ("), std::string::npos);
  fake.override({.method = "POST", .path = path + "/views/v1/release",
                 .body = R"({"released": false, "error": {"message": "a restore reads from it"}})"});
  auto closed = vols->closeView({}, {{"volume_id", docs}, {"name", "v1"}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(toRPCError(closed.error()).Code, CodeREST);
  EXPECT_EQ(toRPCError(closed.error()).Message, "a restore reads from it");
  EXPECT_NE(table().find(" on " + folder + " (nfs, vers=4,port=2049,rdonly)"), std::string::npos) << table();
  // Released: gone.
  ASSERT_TRUE(vols->closeView({}, {{"volume_id", docs}, {"name", "v1"}}));
  EXPECT_EQ(table().find(" on " + folder + " ("), std::string::npos) << table();
}

// A caller that names the volume its user confirmed: when the service names
// that id otherwise, or gives no name, or its status cannot be read, nothing
// is detached, forgotten or deleted. Named as confirmed, the volume goes.
TEST_F(Volumes_, RemoveDeletesOnlyTheVolumeTheUserConfirmed) {
  ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}}));
  wanted->remember(docs, "docs");
  const std::string path = fmt::format("/v1/volumes/{}", docs);
  // The name is the one the volume list gives for the id.
  const json record = fake.withState([&](FakeControlPlane::State& s) { return s.volumes[docs]; });
  struct Case {
    std::function<void()> answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["name"] = "kilo"; }); },
       fmt::format("volume {} is kilo now, not docs as confirmed; nothing was changed", docs)},
      {[&] { fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs].erase("name"); }); },
       fmt::format("the service gives no name for volume {} to confirm it is docs; nothing was changed", docs)},
      {[&] {
         fake.override({.method = "GET", .path = path + "/status", .status = 500, .body = R"({"detail":"boom"})",
                        .times = 1000});
       },
       fmt::format("could not read volume {} to confirm it is docs: ", docs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake.clearOverrides();
    fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs] = record; });
    c.answer();
    auto r = vols->remove({}, {{"volume_id", docs}, {"name", "docs"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(toRPCError(r.error()).Code, -32002);
    EXPECT_EQ(toRPCError(r.error()).Message.rfind(c.message, 0), 0u) << toRPCError(r.error()).Message;
    EXPECT_TRUE(toRPCError(r.error()).Message.ends_with("; nothing was changed")) << toRPCError(r.error()).Message;
  }
  fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs] = record; });
  fake.clearOverrides();
  for (const json& bad : {json(5), json(nullptr), json::array({"docs"})}) {
    auto r = vols->remove({}, {{"volume_id", docs}, {"name", bad}});
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(toRPCError(r.error()).Code, -32602) << bad.dump();
  }
  EXPECT_TRUE(requests("DELETE", path).empty());
  EXPECT_EQ(wanted->read().size(), 1u);
  EXPECT_NE(table().find(root() + "/docs"), std::string::npos) << table();

  statusSequence(docs, {});
  json done = *vols->remove({}, {{"volume_id", docs}, {"name", "docs"}});
  EXPECT_EQ(done["deleted"], true);
  EXPECT_EQ(requests("DELETE", path).size(), 1u);
  EXPECT_TRUE(wanted->read().empty());
  EXPECT_EQ(table().find(root() + "/docs"), std::string::npos);
}

TEST_F(Volumes_, ViewsOpenMountAndClose) {
  json opened = *vols->openView({}, {{"volume_id", docs}, {"timestamp", " 2026-01-02T03:04:05Z "}});
  EXPECT_EQ(opened, (json{{"volume_id", docs}, {"name", "tt-20260102030405"}, {"timestamp", "2026-01-02T03:04:05Z"},
                          {"mounted", true}, {"mountpoint", root() + "/docs-view-tt-20260102030405"}}));
  EXPECT_NE(table().find("127.0.0.1:/view-tt-20260102030405 on " + root() + "/docs-view-tt-20260102030405 (nfs, vers=4,port=2049,rdonly)"),
            std::string::npos);
  EXPECT_TRUE(wanted->read().empty());  // views are not wanted mounts

  // A name the mount table could not show is not opened here; one opened
  // elsewhere still closes, as one path segment.
  EXPECT_EQ(toRPCError(vols->openView({}, {{"volume_id", docs}, {"timestamp", "2026"}, {"name", "a b"}}).error()).Message,
            "the view name \"a b\" cannot be a folder name (letters, digits, - and _ only)");
  ASSERT_TRUE(a->current()->client->Post(fmt::format("/v1/volumes/{}/views", docs),
                                         json{{"timestamp", "2026"}, {"name", "a b"}}));
  EXPECT_EQ(*vols->closeView({}, {{"volume_id", docs}, {"name", "a b"}}),
            (json{{"volume_id", docs}, {"name", "a b"}, {"released", true}}));
  ASSERT_EQ(requests("POST", fmt::format("/v1/volumes/{}/views/a%20b/release", docs)).size(), 1u);
  EXPECT_EQ(table().find("docs-view-a b"), std::string::npos);

  // A view that never opens: a note, no mount.
  fake.route("GET", "/v1/volumes/{volume_id}/views", [](FakeControlPlane::Call&) {
    return FakeControlPlane::Reply::ok({{"views", {{{"name", "slow"}, {"open", false}}}}});
  });
  json slow = *agent::Volumes(*a, engine, mounts, apps, wanted, {.poll = ms(5), .viewLimit = ms(100)})
                   .openView({}, {{"volume_id", docs}, {"timestamp", "2026"}, {"name", "slow"}});
  EXPECT_EQ(slow["mounted"], false);
  EXPECT_EQ(slow["note"], "the view is still being prepared on the appliance; Mount it from the list when it is open");

  EXPECT_EQ(toRPCError(vols->openView({}, {{"volume_id", docs}, {"timestamp", "  "}}).error()).Message,
            "volume_id and timestamp are required");
  EXPECT_EQ(toRPCError(vols->closeView({}, {{"volume_id", docs}, {"name", ".."}}).error()).Code, CodeLocal);
}

TEST_F(Volumes_, ISCSIDetailsFromTheAppliancesLog) {
  EXPECT_EQ(*vols->iscsiLocal({}, {{"volume_id", docs}}),
            (json{{"container", "vorn-9"}, {"target", "iqn.2026-09.io.vornvale:docs"}, {"chap_user", "u9"}, {"chap_password", "s9"}}));
  appliances.set(docs, {{"identity", {{"container", "vorn-77"}}}});
  EXPECT_EQ(toRPCError(vols->iscsiLocal({}, {{"volume_id", docs}}).error()).Message,
            "the appliance vorn-77 is not on this computer's engine");
  appliances.set(docs, {{"identity", json::object()}});
  EXPECT_EQ(toRPCError(vols->iscsiLocal({}, {{"volume_id", docs}}).error()).Message, "this volume has no appliance yet");
}

}  // namespace
}  // namespace vorn::sessiontest

namespace vorn::sessiontest {
namespace {

// A resize whose first status read fails has sent nothing: it says what
// failed and that nothing was changed, never that the volume may have been
// resized; an HTTP status keeps its status.
TEST_F(Volumes_, ResizeWhoseStatusCannotBeReadSaysNothingWasChanged) {
  const std::string v = fmt::format("/v1/volumes/{}", docs);
  struct Case {
    const char* what;
    FakeControlPlane::Override answer;
    int code;
    int status;
  };
  const Case cases[] = {
      {"the service fails", FakeControlPlane::Override::detailText(503, "hub busy"), CodeREST, 503},
      {"an answer that is not JSON", FakeControlPlane::Override::raw(200, "<html>gateway</html>", "text/html"), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clearOverrides();
    fake.clearJournal();
    FakeControlPlane::Override o = c.answer;
    o.method = "GET";
    o.path = v + "/status";
    fake.override(o);
    auto r = vols->resize({}, {{"volume_id", docs}, {"size_bytes", int64_t{2} << 30}});
    ASSERT_FALSE(r);
    const RPCError e = toRPCError(r.error());
    EXPECT_TRUE(e.Message.starts_with(fmt::format("couldn't read the status of volume {} to resize it: ", docs)))
        << e.Message;
    EXPECT_TRUE(e.Message.ends_with("; nothing was changed")) << e.Message;
    if (c.code != 0) {
      EXPECT_EQ(e.Code, c.code);
      EXPECT_EQ(e.Status, c.status);
    }
    EXPECT_TRUE(requests("POST", v + "/grow").empty());
  }
}

// Every read a local method acts on, answered about another volume
// (vault), by id or by name only, the volume asked for given by its id in
// any form: the method ends with an error (views.open, whose view the
// service opened, with a note) before anything here changes; neither volume
// is mounted, unmounted or forgotten, no appliance is removed or started,
// and the change itself is not sent when the read comes before it.
TEST_F(Volumes_, EveryReadACompositeMethodActsOnNamesTheVolumeAskedFor) {
  registerLocals();
  const int64_t vault = fake.addVolume("vt_ann_login", "vault", 1 << 30, "nfs")["id"];
  const int64_t other = fake.addVolume("vt_ann_login", "other", 1 << 30, "nfs")["id"];
  appliances.set(vault, {{"identity", {{"container", "vorn-vault"}, {"nfs_port", 2049}}}});
  // The list gives each appliance to its volume, as the service does.
  fake.withState([&](FakeControlPlane::State& s) {
    s.volumes[vault]["appliance"] = {{"container", "vorn-vault"}};
    s.volumes[other]["appliance"] = {{"container", "vorn-77"}};
  });
  json box = {{"state", "running"}, {"label", FakeControlPlane::bucketOf(ann)}};
  box["logs"] = "iqn.2026-09.io.vornvale:other\nCHAP user: u77\nCHAP secret: s77\n";
  limactlState({{"vm", {{"status", "Running"}}}, {"containers", {{"vorn-9", box}, {"vorn-vault", box}, {"vorn-77", box}}}});
  ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}}));
  ASSERT_TRUE(mounts->attach({}, {{"volume_id", vault}}));
  wanted->remember(docs, "docs");
  wanted->remember(vault, "vault");
  json vaultRecord = fake.withState([&](FakeControlPlane::State& s) { return s.volumes[vault]; });
  json docsRecord = fake.withState([&](FakeControlPlane::State& s) { return s.volumes[docs]; });
  const std::string v = fmt::format("/v1/volumes/{}", docs);
  const int64_t two = int64_t{2} << 30;

  struct Case {
    std::string what;
    std::string method;                // the local method
    json params;
    std::function<void()> answer;      // makes the read name another volume
    std::string change;                // the change that must not be sent ("" : it may be)
    std::string message;               // a part of the error's message
    bool noted = false;                // answered with a note holding the message, nothing mounted
    bool sent = false;                 // the change was sent and taken: its outcome is unknown
  };
  const std::string ts = "2026-01-02T03:04:05Z";
  auto vaultStatus = [&] {
    fake.override({.method = "GET", .path = v + "/status", .body = json{{"volume", vaultRecord}}.dump(), .times = 1000});
  };
  std::vector<Case> cases = {
      {"remove: the status of another volume", "volumes.remove", {{"volume_id", docs}},
       [&] { fake.override({.method = "GET", .path = v + "/status", .body = json{{"volume", vaultRecord}}.dump()}); },
       "DELETE " + v, fmt::format("is of volume {} (vault)", vault)},
      {"remove: confirmed by name, the status of another volume", "volumes.remove", {{"volume_id", docs}, {"name", "docs"}},
       [&] { fake.override({.method = "GET", .path = v + "/status", .body = json{{"volume", vaultRecord}}.dump()}); },
       "DELETE " + v, fmt::format("is of volume {} (vault)", vault)},
      {"remove: the appliance named for another volume", "volumes.remove", {{"volume_id", docs}},
       [&] { appliances.set(docs, {{"identity", {{"container", "vorn-vault"}}}}); }, "DELETE " + v,
       fmt::format("the appliance vorn-vault for volume {}, but it is volume {} (vault)'s", docs, vault)},
      {"remove: the appliance the list gives another volume", "volumes.remove", {{"volume_id", docs}},
       [&] { appliances.set(docs, {{"identity", {{"container", "vorn-77"}}}}); }, "DELETE " + v,
       fmt::format("but it is volume {} (other)'s", other)},
      {"resize: the status of another volume", "volumes.resize", {{"volume_id", docs}, {"size_bytes", two}},
       [&] { fake.override({.method = "GET", .path = v + "/status", .body = json{{"volume", vaultRecord}}.dump()}); },
       "POST " + v + "/grow", fmt::format("is of volume {} (vault)", vault)},
      {"resize: a later status of another volume", "volumes.resize", {{"volume_id", docs}, {"size_bytes", two}},
       [&] { statusSequence(docs, {json{{"volume", docsRecord}}, json{{"volume", vaultRecord}}}); }, "",
       fmt::format("is of volume {} (vault)", vault), false, true},
      {"close a view: the status of another volume", "views.close", {{"volume_id", docs}, {"name", "v1"}},
       [&] { fake.override({.method = "GET", .path = v + "/status", .body = json{{"volume", vaultRecord}}.dump()}); },
       "POST " + v + "/views/v1/release", fmt::format("is of volume {} (vault)", vault)},
      {"attach: the status of another volume", "mount.attach", {{"volume_id", docs}}, vaultStatus, "",
       fmt::format("is of volume {} (vault)", vault)},
      {"open a view: the status of another volume", "views.open", {{"volume_id", docs}, {"timestamp", ts}},
       vaultStatus, "", fmt::format("is of volume {} (vault)", vault), true},
      {"attach: the appliance the list gives another volume", "mount.attach", {{"volume_id", docs}},
       [&] { appliances.set(docs, {{"identity", {{"container", "vorn-77"}, {"nfs_port", 2049}}}}); }, "",
       fmt::format("but it is volume {} (other)'s", other)},
      {"deploy: the appliance the list gives another volume", "appliance.deploy", {{"volume_id", docs}},
       [&] { appliances.set(docs, {{"identity", {{"container", "vorn-77"}}}}); }, "POST " + v + "/appliance/token",
       fmt::format("but it is volume {} (other)'s", other)},
      {"iSCSI details: the appliance the list gives another volume", "volumes.iscsi.local", {{"volume_id", docs}},
       [&] { appliances.set(docs, {{"identity", {{"container", "vorn-77"}}}}); }, "",
       fmt::format("but it is volume {} (other)'s", other)},
      {"iSCSI details: another appliance than the list gives the volume", "volumes.iscsi.local", {{"volume_id", docs}},
       [&] { appliances.set(docs, {{"identity", {{"container", "vorn-vault"}}}}); }, "",
       fmt::format("but it is volume {} (vault)'s", vault)},
  };
  // The id as text, with a leading zero, or as a whole number with a point:
  // the same volume, checked as it is.
  for (const json& given : {json(std::to_string(docs)), json("0" + std::to_string(docs)), json(double(docs))}) {
    const std::string how = " (volume_id " + given.dump() + ")";
    const std::string message = fmt::format("is of volume {} (vault)", vault);
    cases.push_back({"remove: the status of another volume" + how, "volumes.remove", {{"volume_id", given}}, vaultStatus,
                     "DELETE " + v, message});
    cases.push_back({"resize: the status of another volume" + how, "volumes.resize",
                     {{"volume_id", given}, {"size_bytes", two}}, vaultStatus, "POST " + v + "/grow", message});
    cases.push_back({"close a view: the status of another volume" + how, "views.close",
                     {{"volume_id", given}, {"name", "v1"}}, vaultStatus, "POST " + v + "/views/v1/release", message});
    cases.push_back({"attach: the status of another volume" + how, "mount.attach", {{"volume_id", given}}, vaultStatus,
                     "", message});
    cases.push_back({"deploy: the appliance the list gives another volume" + how, "appliance.deploy",
                     {{"volume_id", given}}, [&] { appliances.set(docs, {{"identity", {{"container", "vorn-77"}}}}); },
                     "POST " + v + "/appliance/token", fmt::format("but it is volume {} (other)'s", other)});
  }
  // A status that names vault without a plain numeric id names it by its
  // name: every composite method ends there too.
  const std::vector<json> byName = {
      {{"name", "vault"}}, {{"id", nullptr}, {"name", "vault"}}, {{"id", std::to_string(vault) + ".0"}, {"name", "vault"}},
      {{"id", " " + std::to_string(vault)}, {"name", "vault"}}};
  for (const json& named : byName) {
    auto status = [&, named] {
      fake.override({.method = "GET", .path = v + "/status", .body = json{{"volume", named}}.dump(), .times = 1000});
    };
    cases.push_back({"remove: a status naming vault by " + named.dump(), "volumes.remove", {{"volume_id", docs}}, status,
                     "DELETE " + v, "is of vault"});
    cases.push_back({"resize: a status naming vault by " + named.dump(), "volumes.resize",
                     {{"volume_id", docs}, {"size_bytes", two}}, status, "POST " + v + "/grow", "is of vault"});
    cases.push_back({"close a view: a status naming vault by " + named.dump(), "views.close",
                     {{"volume_id", docs}, {"name", "v1"}}, status, "POST " + v + "/views/v1/release", "is of vault"});
    cases.push_back({"attach: a status naming vault by " + named.dump(), "mount.attach", {{"volume_id", docs}}, status, "",
                     "is of vault"});
    cases.push_back({"open a view: a status naming vault by " + named.dump(), "views.open",
                     {{"volume_id", docs}, {"timestamp", ts}}, status, "", "is of vault", true});
  }
  cases.push_back({"remove: the list gives docs vault's appliance", "volumes.remove", {{"volume_id", docs}},
                   [&] {
                     fake.withState([&](FakeControlPlane::State& s) {
                       s.volumes[docs]["appliance"] = {{"container", "vorn-vault"}};
                     });
                     appliances.set(docs, {{"identity", json::object()}});
                   },
                   "DELETE " + v, fmt::format("but it is volume {} (vault)'s", vault)});
  cases.push_back({"iSCSI details: the list gives docs vault's appliance", "volumes.iscsi.local", {{"volume_id", docs}},
                   [&] {
                     fake.withState([&](FakeControlPlane::State& s) {
                       s.volumes[docs]["appliance"] = {{"container", "vorn-vault"}};
                     });
                   },
                   "", "but it is not vorn-vault, the one listed for volume"});
  // The appliance's log is read only of an appliance the list does not give
  // another volume: without the list, nothing is read. (What needs no list
  // goes on without it: EveryLocalMethodActsOnWhatIsMountedAndOwnedHere...)
  cases.push_back({"volumes.iscsi.local: the volume list unreadable", "volumes.iscsi.local", {{"volume_id", docs}},
                   [&] {
                     fake.override({.method = "GET", .path = "/v1/volumes", .status = 500,
                                    .body = R"({"detail":"boom"})", .times = 1000});
                   },
                   "", "the volume list could not be read to learn which volume"});
  // A deploy reads the list before it asks for the single-use token: without
  // the list no token is spent.
  cases.push_back({"appliance.deploy: the volume list unreadable", "appliance.deploy", {{"volume_id", docs}},
                   [&] {
                     appliances.set(docs, {{"identity", json::object()}});
                     fake.override({.method = "GET", .path = "/v1/volumes", .status = 500,
                                    .body = R"({"detail":"boom"})", .times = 1000});
                   },
                   "POST " + v + "/appliance/token", "the volume list could not be read to learn which volume"});
  int opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clearOverrides();
    fake.clearJournal();
    fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs] = docsRecord; });
    fake.route("GET", "/v1/volumes/{volume_id}/status", [](FakeControlPlane::Call& call) {
      auto found = call.state.volumes.find(call.idParam("volume_id"));
      if (found == call.state.volumes.end()) return FakeControlPlane::Reply::error(404, "volume not found");
      return FakeControlPlane::Reply::ok({{"volume", found->second}});
    });
    appliances.set(docs, {{"identity", {{"container", "vorn-9"}, {"nfs_port", 2049}}}});
    c.answer();
    mac.writeOwned(mac.root() + "/etc/mount-argv.log", "", 0644);
    mac.writeOwned(mac.root() + "/bin/limactl-argv.log", "", 0644);
    json params = c.params;
    if (c.method == "views.open") params["name"] = fmt::format("o{}", ++opened);  // the service opens a name once
    auto r = *a->callLocal(c.method, {}, params);
    if (c.noted) {
      ASSERT_TRUE(r) << toRPCError(r.error()).Message;
      EXPECT_EQ((*r)["mounted"], false);
      EXPECT_NE(r->value("note", "").find(c.message), std::string::npos) << r->dump();
    } else {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_NE(toRPCError(r.error()).Message.find(c.message), std::string::npos) << toRPCError(r.error()).Message;
      if (c.sent)
        EXPECT_EQ(toRPCError(r.error()).Message.find("nothing was changed"), std::string::npos)
            << toRPCError(r.error()).Message;
    }
    if (!c.change.empty()) {
      const auto space = c.change.find(' ');
      EXPECT_TRUE(requests(c.change.substr(0, space), c.change.substr(space + 1)).empty()) << c.change;
    }
    // No appliance's log was read, nothing here changed.
    EXPECT_EQ(readFile(mac.root() + "/bin/limactl-argv.log").find("\"logs\""), std::string::npos);
    EXPECT_EQ(readFile(mac.root() + "/etc/mount-argv.log").find("unmount"), std::string::npos);
    EXPECT_EQ(readFile(mac.root() + "/etc/mount-argv.log").find("mount_nfs"), std::string::npos);
    EXPECT_NE(table().find(" on " + root() + "/docs (nfs"), std::string::npos) << table();
    EXPECT_NE(table().find(" on " + root() + "/vault (nfs"), std::string::npos) << table();
    EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs"}, {vault, "vault"}}));
    const json containers = json::parse(readFile(mac.root() + "/bin/limactl-state.json"))["containers"];
    for (const char* name : {"vorn-9", "vorn-vault", "vorn-77"}) EXPECT_TRUE(containers.contains(name)) << name;
  }
}

// A read is the volume's by its id: a status that gives the volume a new
// name by its id (renamed during the call; a folder mounted already stays
// the one holding its share, a new one takes the new name), an id given as
// text, and an appliance the list gives the volume though another volume
// has the name in it (made as vault, renamed docs, a new vault made since)
// each end as built, on docs's folders and docs's appliance.
TEST_F(Volumes_, ARenameTheIdAsTextAndAnApplianceNamedLikeAnotherVolumeEndAsBuilt) {
  registerLocals();
  const int64_t vault = fake.addVolume("vt_ann_login", "vault", 1 << 30, "nfs")["id"];
  const json box = {{"state", "running"}, {"label", FakeControlPlane::bucketOf(ann)}};
  const json docsRecord = fake.withState([&](FakeControlPlane::State& s) { return s.volumes[docs]; });
  const std::string v = fmt::format("/v1/volumes/{}", docs);
  auto renamed = [&] {
    json papers = docsRecord;
    papers["name"] = "papers";
    fake.override({.method = "GET", .path = v + "/status", .body = json{{"volume", papers}}.dump(), .times = 1000});
  };
  // docs was made as vault: its appliance is vorn-vault, and the list says so.
  auto madeAsVault = [&] {
    fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["appliance"] = {{"container", "vorn-vault"}}; });
    appliances.set(docs, {{"identity", {{"container", "vorn-vault"}, {"nfs_port", 2049}}}});
  };
  const std::string folder = root() + "/docs";
  auto mounted = [&](const std::string& f) { return table().find(" on " + f + " (nfs") != std::string::npos; };
  struct Case {
    std::string what, method;
    json params;
    std::function<void()> setup;
    std::function<void(const json&)> check;
    bool docsMounted = false;  // docs is mounted before the call
  };
  const std::vector<Case> cases = {
      // A status giving the volume's id names it, under the name it gives:
      // a folder not yet mounted is made under that name.
      {"attach, renamed during the call", "mount.attach", {{"volume_id", docs}}, renamed,
       [&](const json& r) {
         EXPECT_EQ(r["name"], "papers");
         EXPECT_TRUE(mounted(root() + "/papers")) << table();
         EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "papers"}}));
       }},
      {"attach, the id as text", "mount.attach", {{"volume_id", std::to_string(docs)}}, [] {},
       [&](const json& r) {
         EXPECT_EQ(r["mountpoint"], folder);
         EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs"}}));
       }},
      {"detach, renamed during the call", "mount.detach", {{"volume_id", docs}}, renamed,
       [&](const json& r) {
         EXPECT_EQ(r["detached"], folder);
         EXPECT_FALSE(mounted(folder)) << table();
         EXPECT_TRUE(wanted->read().empty());
       },
       true},
      {"detach, the id as text", "mount.detach", {{"volume_id", "0" + std::to_string(docs)}}, [] {},
       [&](const json&) {
         EXPECT_FALSE(mounted(folder)) << table();
         EXPECT_TRUE(wanted->read().empty());
       },
       true},
      {"open a view, renamed during the call", "views.open", {{"volume_id", docs}, {"timestamp", "2026"}, {"name", "v1"}},
       renamed,
       [&](const json& r) {
         EXPECT_EQ(r["mountpoint"], root() + "/papers-view-v1");
         EXPECT_TRUE(mounted(root() + "/papers-view-v1")) << table();
       }},
      {"deploy, an appliance named like another volume", "appliance.deploy", {{"volume_id", docs}}, madeAsVault,
       [&](const json& r) { EXPECT_EQ(r["output"], "already deployed"); }},
      {"remove, an appliance named like another volume, renamed during the call", "volumes.remove",
       {{"volume_id", double(docs)}},
       [&] {
         madeAsVault();
         renamed();
       },
       [&](const json& r) {
         EXPECT_EQ(r["deleted"], true);
         EXPECT_EQ(r["appliance_removed"], true);
         EXPECT_FALSE(mounted(folder)) << table();
         EXPECT_TRUE(wanted->read().empty());
         EXPECT_FALSE(json::parse(readFile(mac.root() + "/bin/limactl-state.json"))["containers"].contains("vorn-vault"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clearOverrides();
    fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs] = docsRecord; });
    appliances.set(docs, {{"identity", {{"container", "vorn-9"}, {"nfs_port", 2049}}}});
    limactlState({{"vm", {{"status", "Running"}}}, {"containers", {{"vorn-9", box}, {"vorn-vault", box}}}});
    (void)mounts->detachFolder({}, "docs");
    (void)mounts->detachFolder({}, "papers");
    (void)mounts->detachFolder({}, "papers-view-v1");
    ASSERT_TRUE(wanted->write({}));
    if (c.docsMounted) {
      ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}}));
      ASSERT_TRUE(wanted->remember(docs, "docs"));
    }
    c.setup();
    auto r = *a->callLocal(c.method, {}, c.params);
    ASSERT_TRUE(r) << toRPCError(r.error()).Message;
    c.check(*r);
    // Nothing of vault's is touched, nor named.
    EXPECT_EQ(table().find(root() + "/vault"), std::string::npos) << table();
    if (c.docsMounted) EXPECT_EQ(table().find(root() + "/papers"), std::string::npos) << table();
  }
  EXPECT_TRUE(fake.withState([&](FakeControlPlane::State& s) { return s.volumes.count(vault) == 1; }));
}

// A forwarded change of a volume is judged with the volume's name as
// `vorn` has it, given or not, cold or after a list: an answer naming
// another volume fails, one naming the volume renamed elsewhere (by its id,
// or by its new name once the list is read again) is done.
TEST_F(Volumes_, ForwardedChangesKnowTheVolumesName) {
  fake.addVolume("vt_ann_login", "vault", 1 << 30, "nfs");
  const std::string v = fmt::format("/v1/volumes/{}", docs);
  auto call = [&](const std::string& method, json params) {
    Request r;
    r.JSONRPC = "2.0";
    r.ID = 1;
    r.Method = method;
    r.Params = std::move(params);
    return a->Handle(sys::Context{}, nullptr, r);
  };
  auto rename = [&](const std::string& name) {
    fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["name"] = name; });
  };
  struct Row {
    std::string rpc, method, path;
    json params;
  };
  const std::vector<Row> rows = {
      {"volumes.compression.set", "PUT", v + "/compression", {{"compression", "zstd"}}},
      {"volumes.snapshots", "POST", v + "/snapshots", {{"label", "x"}}},
      {"volumes.delete", "DELETE", v, json::object()},
  };
  struct Answer {
    std::string what, body;
    std::string renamed;  // the name the service gives the volume now ("" : docs)
    bool done;
  };
  const std::vector<Answer> answers = {
      {"its name", R"({"volume": "docs"})", "", true},
      {"another volume's name", R"({"volume": "vault"})", "", false},
      {"its name in capitals", R"({"volume": "DOCS"})", "", false},
      {"renamed elsewhere", R"({"volume": "papers"})", "papers", true},
      {"renamed elsewhere, by its id", fmt::format(R"({{"id": {}, "name": "papers", "deleted": true}})", docs), "papers",
       true},
  };
  for (const Row& row : rows) {
    for (const Answer& ans : answers) {
      if (ans.body.find("\"id\"") != std::string::npos && row.method != "DELETE") continue;
      for (const char* given : {"none", "empty", "docs"}) {
        for (bool listed : {false, true}) {
          SCOPED_TRACE(row.rpc + ": " + ans.what + ", target_name " + given + (listed ? ", after a list" : ", cold"));
          rename("docs");
          if (listed) {
            ASSERT_FALSE(call("volumes.list", json::object()).Error);
          }
          if (!ans.renamed.empty()) rename(ans.renamed);
          fake.clearOverrides();
          fake.override({.method = row.method, .path = row.path, .body = ans.body});
          json params = row.params;
          params["volume_id"] = docs;
          if (std::string(given) == "empty") params["target_name"] = "";
          if (std::string(given) == "docs") params["target_name"] = "docs";
          Response resp = call(row.rpc, params);
          EXPECT_EQ(!resp.Error, ans.done) << (resp.Error ? resp.Error->Message : "done");
        }
      }
    }
  }
  rename("docs");

  // Cold, and the list cannot be read: the volume's own status names it (by
  // its id), so an answer naming it by that name is done and one naming
  // another is refused; with no status either, an answer naming a volume
  // by a name is an outcome that could not be confirmed, said so. One
  // naming it by its id is done.
  const std::vector<std::pair<std::string, FakeControlPlane::Override>> unreadable = {
      {"500", {.method = "GET", .path = "/v1/volumes", .status = 500, .body = R"({"detail":"boom"})", .times = 1000}},
      {"403", {.method = "GET", .path = "/v1/volumes", .status = 403, .body = R"({"detail":"no"})", .times = 1000}},
      {"an HTML page",
       {.method = "GET", .path = "/v1/volumes", .body = "<html>busy</html>", .contentType = "text/html", .times = 1000}},
  };
  for (const auto& [why, list] : unreadable) {
    for (const char* body : {R"({"volume": "vault"})", R"({"volume": "docs"})"}) {
      for (const bool statusToo : {false, true}) {
        SCOPED_TRACE(why + std::string(": ") + body + (statusToo ? ", no status either" : ""));
        fake.clearOverrides();
        fake.override(list);
        if (statusToo)
          fake.override({.method = "GET", .path = v + "/status", .status = 500, .body = R"({"detail":"boom"})", .times = 1000});
        fake.override({.method = "PUT", .path = v + "/compression", .body = body});
        Response resp = call("volumes.compression.set", {{"volume_id", docs}, {"compression", "zstd"}});
        if (!statusToo && std::string_view(body).find("docs") != std::string_view::npos) {
          EXPECT_FALSE(resp.Error) << resp.Error->Message;
          continue;
        }
        ASSERT_TRUE(resp.Error);
        if (statusToo)
          EXPECT_NE(resp.Error->Message.find("the change may have been made and could not be confirmed"), std::string::npos)
              << resp.Error->Message;
      }
    }
    fake.override({.method = "PUT", .path = v + "/compression", .body = fmt::format(R"({{"volume": {{"id": {}}}}})", docs)});
    EXPECT_FALSE(call("volumes.compression.set", {{"volume_id", docs}, {"compression", "zstd"}}).Error);
  }
  fake.clearOverrides();
}

}  // namespace
}  // namespace vorn::sessiontest

namespace vorn::sessiontest {
namespace {

// Every local method that sends a change of a volume, answered the least
// the service may answer (204, {}), a refusal, an answer naming another
// volume, and the change made while another client renames the volume
// (answered by its new name; every later read, statuses too, names it so
// by its name alone; or no list gives it afterwards, so that its new name
// cannot be learnt: an outcome unknown). A change confirmed is never followed by a mount of
// what the service let go; one refused puts back what it took here; a
// folder mounted afterwards has the name the list gives then. A change
// whose answer never comes (it comes past the request's time, before the
// service makes it; or it breaks off after the change was made) is said to
// have an outcome unknown, and what it took is put back only while the
// service still lists it.
TEST_F(Volumes_, EveryChangeEndsAsItsAnswerSaysWithNothingMountedAgainThatTheServiceLetGo) {
  ScopedEnv quick{"VORN_API_TIMEOUT", "700ms"};
  ASSERT_TRUE(a->setSession(SavedToken{.Token = "vt_ann_login", .Email = "ann@example.com", .APIBase = fake.url()}));
  registerLocals();
  fake.addVolume("vt_ann_login", "vault", 1 << 30, "nfs");
  const std::string v = fmt::format("/v1/volumes/{}", docs);
  const int64_t two = int64_t{2} << 30;
  // Statuses name the volume by its name alone.
  fake.route("GET", "/v1/volumes/{volume_id}/status", [](FakeControlPlane::Call& c) {
    auto found = c.state.volumes.find(c.idParam("volume_id"));
    if (found == c.state.volumes.end()) return FakeControlPlane::Reply::error(404, "volume not found");
    json volume = found->second;
    volume.erase("id");
    return FakeControlPlane::Reply::ok({{"volume", volume}});
  });
  const auto seeded = fake.snapshot();
  const json box = {{"state", "running"}, {"label", FakeControlPlane::bucketOf(ann)}};
  auto mounted = [&](const std::string& folder) {
    return table().find(" on " + root() + "/" + folder + " (") != std::string::npos;
  };
  auto applianceHere = [&] {
    return json::parse(readFile(mac.root() + "/bin/limactl-state.json"))["containers"].contains("vorn-9");
  };
  using State = FakeControlPlane::State;
  struct Method {
    std::string rpc, method, pattern;
    json params;
    std::function<void()> before;                     // what is here before the call
    std::function<void(State&, const json&)> effect;  // what the service does when it makes the change
    std::function<void(const std::string&)> made;     // here after a change made (the volume's name now)
    std::function<void()> kept;                       // here after a change not made
    std::function<void()> unsure;                     // here after a change made whose answer broke off
    bool takes = false;                               // it unmounts a folder before it sends the change
  };
  const std::vector<Method> methods = {
      {"volumes.remove", "DELETE", v, {{"volume_id", docs}},
       [&] {
         ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}}));
         ASSERT_TRUE(wanted->remember(docs, "docs"));
       },
       [&](State& s, const json&) {
         s.deleted[docs] = s.volumes[docs];
         s.volumes.erase(docs);
         s.views.erase(docs);
       },
       [&](const std::string& now) {
         EXPECT_FALSE(mounted("docs")) << table();
         EXPECT_FALSE(mounted(now)) << table();
         EXPECT_TRUE(wanted->read().empty());
         EXPECT_FALSE(applianceHere());
       },
       [&] {
         EXPECT_TRUE(mounted("docs")) << table();
         EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs"}}));
         EXPECT_TRUE(applianceHere());
       },
       // Nothing mounted, nor let go here: still wanted, its appliance kept.
       [&] {
         EXPECT_FALSE(mounted("docs")) << table();
         EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs"}}));
         EXPECT_TRUE(applianceHere());
       },
       true},
      {"volumes.resize", "POST", v + "/grow", {{"volume_id", docs}, {"size_bytes", two}},
       [&] { ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}})); },
       [&](State& s, const json& body) { s.volumes[docs]["size_bytes"] = body["size_bytes"]; },
       [&](const std::string& now) {
         EXPECT_TRUE(mounted(now)) << table();
         if (now != "docs") EXPECT_FALSE(mounted("docs")) << table();
       },
       [&] {
         EXPECT_TRUE(mounted("docs")) << table();
         EXPECT_EQ(readFile(mac.root() + "/etc/mount-argv.log").find("unmount"), std::string::npos);
       },
       nullptr},
      {"views.open", "POST", v + "/views", {{"volume_id", docs}, {"timestamp", "2026"}, {"name", "v1"}}, [] {},
       [&](State& s, const json&) {
         s.views[docs] = {{{"name", "v1"}, {"open", true}, {"share", "v1"}, {"nfs_pseudo", "/views/v1"}}};
       },
       [&](const std::string& now) { EXPECT_TRUE(mounted(now + "-view-v1")) << table(); },
       [&] {
         EXPECT_FALSE(mounted("docs-view-v1")) << table();
         EXPECT_EQ(readFile(mac.root() + "/etc/mount-argv.log").find("mount_nfs"), std::string::npos);
       },
       nullptr},
      {"views.close", "POST", v + "/views/v1/release", {{"volume_id", docs}, {"name", "v1"}},
       [&] {
         fake.withState([&](State& s) {
           s.views[docs] = {{{"name", "v1"}, {"open", true}, {"share", "v1"}, {"nfs_pseudo", "/views/v1"}}};
         });
         ASSERT_TRUE(mounts->attach({}, {{"volume_id", docs}, {"view", "v1"}}));
       },
       [&](State& s, const json&) { s.views[docs][0]["open"] = false; },
       [&](const std::string& now) {
         EXPECT_FALSE(mounted("docs-view-v1")) << table();
         EXPECT_FALSE(mounted(now + "-view-v1")) << table();
       },
       [&] { EXPECT_TRUE(mounted("docs-view-v1")) << table(); },
       [&] { EXPECT_FALSE(mounted("docs-view-v1")) << table(); },
       true},
  };
  struct Answer {
    std::string what;
    FakeControlPlane::Reply reply;
    bool made;    // the service makes the change
    bool rename;  // another client renames the volume papers as it does
    FakeControlPlane::Override late{};  // the answer's delays, past the request's time
    bool forgotten = false;  // no list gives the volume after the call: its name now cannot be learnt
  };
  const auto late = [](std::chrono::milliseconds before, std::chrono::milliseconds inBody) {
    return FakeControlPlane::Override{.delay = before, .midBodyDelay = inBody};
  };
  const std::vector<Answer> answers = {
      {"no body", FakeControlPlane::Reply::noContent(), true, false},
      {"an empty object", FakeControlPlane::Reply::ok(json::object()), true, false},
      {"a refusal", FakeControlPlane::Reply::ok({{"ok", false}, {"detail", "not now"}}), false, false},
      {"another volume's name", FakeControlPlane::Reply::ok({{"volume", "vault"}}), false, false},
      {"its new name, renamed during the call", FakeControlPlane::Reply::ok({{"volume", "papers"}}), true, true},
      {"its new name, which no list gives afterwards", FakeControlPlane::Reply::ok({{"volume", "papers"}}), true, true,
       {}, true},
      {"no answer in time, the change made after", FakeControlPlane::Reply::ok(json::object()), true, false,
       late(ms(1500), ms(0))},
      {"the answer broken off after the change", FakeControlPlane::Reply::ok(json::object()), true, false,
       late(ms(0), ms(1500))},
  };
  for (const Method& m : methods) {
    for (const Answer& ans : answers) {
      SCOPED_TRACE(m.rpc + ": " + ans.what);
      fake.restore(*seeded);
      mac.writeOwned(mac.root() + "/etc/mtab", "", 0644);
      ASSERT_TRUE(wanted->write({}));
      limactlState({{"vm", {{"status", "Running"}}}, {"containers", {{"vorn-9", box}}}});
      m.before();
      fake.route(m.method, m.pattern, [&m, &ans, this](FakeControlPlane::Call& c) {
        if (ans.rename) c.state.volumes[docs]["name"] = "papers";
        if (ans.made) m.effect(c.state, c.body());
        if (ans.forgotten) c.state.volumes.erase(docs), c.state.deleted.erase(docs);
        return ans.reply;
      });
      mac.writeOwned(mac.root() + "/etc/mount-argv.log", "", 0644);
      const bool late = ans.late.delay.count() > 0 || ans.late.midBodyDelay.count() > 0;
      const bool unknown = late || ans.forgotten;
      if (late) {
        fake.clearJournal();
        FakeControlPlane::Override o = ans.late;
        o.method = m.method;
        o.path = m.pattern;
        fake.override(o);
      }
      auto r = *a->callLocal(m.rpc, {}, m.params);
      if (unknown) {
        ASSERT_FALSE(r) << r->dump();
        const std::string said = toRPCError(r.error()).Message;
        EXPECT_EQ(said.find("nothing was changed"), std::string::npos) << said;
        EXPECT_EQ(said.find(" was not "), std::string::npos) << said;
        if (m.takes) {
          EXPECT_NE(said.find(" may have been "), std::string::npos) << said;
          EXPECT_TRUE(said.ends_with(". The list will show it")) << said;
          EXPECT_EQ(said.find("could not be confirmed") != std::string::npos,
                    ans.late.delay.count() > 0 || ans.forgotten)
              << said;
        }
        // Here as the service's list says at the time: a change made late
        // finds it still there; one whose answer broke off, gone.
        if (ans.late.delay.count() > 0 || !m.unsure)
          m.kept();
        else
          m.unsure();
        // The late answer is the service's last word before the next case.
        for (int i = 0; i < 500 && !std::ranges::any_of(requests(m.method, m.pattern), [](const auto& q) {
               return !q.answer.empty();
             });
             ++i)
          std::this_thread::sleep_for(ms(10));
        continue;
      }
      EXPECT_EQ(bool(r), ans.made) << (r ? r->dump() : toRPCError(r.error()).Message);
      if (!r) {
        EXPECT_EQ(toRPCError(r.error()).Code, CodeREST) << toRPCError(r.error()).Message;
      }
      if (ans.made)
        m.made(ans.rename ? "papers" : "docs");
      else
        m.kept();
      EXPECT_EQ(table().find(root() + "/vault"), std::string::npos) << table();
    }
  }
}

// The agent's local methods against what is on this computer: each method
// under each situation (docs renamed at the service; a folder of another
// volume or view at the object's name; an appliance of another account;
// a volume list that fails or is slow) ends as built. A folder is what is
// mounted there (its share and the wanted list's id), an appliance is this
// account's only when the engine says so, and the list fails only what
// needs it.
TEST_F(Volumes_, EveryLocalMethodActsOnWhatIsMountedAndOwnedHereWhateverTheServiceSays) {
  ScopedEnv quick{"VORN_API_TIMEOUT", "700ms"};
  ASSERT_TRUE(a->setSession(SavedToken{.Token = "vt_ann_login", .Email = "ann@example.com", .APIBase = fake.url()}));
  registerLocals();
  const int64_t dvx = fake.addVolume("vt_ann_login", "docs-view-x", 1 << 30, "nfs")["id"];
  const int64_t two = int64_t{2} << 30;
  const auto seeded = fake.snapshot();
  const json mine = {{"state", "running"}, {"label", FakeControlPlane::bucketOf(ann)},
                     {"logs", "iqn.2026-09.io.vornvale:docs\nCHAP user: u9\nCHAP secret: s9\n"}};
  json theirs = mine;
  theirs["label"] = "another-accounts-bucket";
  auto mounted = [&](const std::string& folder) {
    return table().find(" on " + root() + "/" + folder + " (") != std::string::npos;
  };
  auto mountLine = [&](const std::string& share, const std::string& folder) {
    ::mkdir((root() + "/" + folder).c_str(), 0700);
    mac.writeOwned(mac.root() + "/etc/mtab",
                   table() + fmt::format("127.0.0.1:/{} on {}/{} (nfs, vers=4,port=2049)\n", share, root(), folder), 0644);
  };
  auto renamed = [&] { fake.withState([&](FakeControlPlane::State& s) { s.volumes[docs]["name"] = "docs2"; }); };
  // docs mounted and wanted, then renamed docs2 at the service.
  auto docsHereRenamed = [&] {
    mountLine("docs", "docs");
    ASSERT_TRUE(wanted->remember(docs, "docs"));
    renamed();
  };
  auto listFails = [&] {
    fake.override({.method = "GET", .path = "/v1/volumes", .status = 500, .body = R"({"detail":"boom"})", .times = 1000});
  };
  auto listSlow = [&] {
    fake.override({.method = "GET", .path = "/v1/volumes", .delay = ms(1500), .times = 1000});
  };
  auto logsRead = [&] { return readFile(mac.root() + "/bin/limactl-argv.log").find("\"logs\"") != std::string::npos; };
  auto entered = [&] { return readFile(mac.root() + "/bin/limactl-argv.log").find("\"exec\"") != std::string::npos; };
  auto applianceHere = [&] {
    return json::parse(readFile(mac.root() + "/bin/limactl-state.json"))["containers"].contains("vorn-9");
  };
  auto message = [](const sys::Result<json>& r) { return r ? r->dump() : toRPCError(r.error()).Message; };
  // View x of docs, open at the service.
  auto viewOpen = [&] {
    ASSERT_TRUE(a->current()->client->Post(fmt::format("/v1/volumes/{}/views", docs), json{{"timestamp", "2026"}, {"name", "x"}}));
  };

  // Done, with docs's folder unmounted and no longer wanted.
  auto docsGone = [&](const sys::Result<json>& r) {
    ASSERT_TRUE(r) << message(r);
    if (r->contains("detached")) EXPECT_EQ((*r)["detached"], root() + "/docs");
    if (r->contains("deleted")) EXPECT_EQ((*r)["deleted"], true);
    EXPECT_FALSE(mounted("docs")) << table();
    EXPECT_TRUE(wanted->read().empty());
  };
  struct Case {
    std::string what, method;
    json params;
    std::function<void()> setup;
    std::function<void(const sys::Result<json>&)> check;
  };
  std::vector<Case> cases = {
      // ---- renamed at the service: the folder holding docs's share is docs's.
      {"remove, renamed, the app's confirmed name", "volumes.remove", {{"volume_id", docs}, {"name", "docs2"}},
       docsHereRenamed, docsGone},
      {"remove, renamed, by the id alone", "volumes.remove", {{"volume_id", docs}}, docsHereRenamed, docsGone},
      {"detach, renamed, the app's name", "mount.detach", {{"volume_id", docs}, {"name", "docs2"}}, docsHereRenamed,
       docsGone},
      {"detach, renamed, by the id alone", "mount.detach", {{"volume_id", docs}}, docsHereRenamed, docsGone},
      {"attach, renamed: the folder holding its share answers", "mount.attach", {{"volume_id", docs}}, docsHereRenamed,
       [&](const sys::Result<json>& r) {
         ASSERT_TRUE(r) << message(r);
         EXPECT_EQ((*r)["mountpoint"], root() + "/docs");
         EXPECT_FALSE(mounted("docs2")) << table();
       }},
      {"close a view, renamed", "views.close", {{"volume_id", docs}, {"name", "x"}},
       [&] {
         viewOpen();
         mountLine("view-x", "docs-view-x");
         docsHereRenamed();
       },
       [&](const sys::Result<json>& r) {
         ASSERT_TRUE(r) << message(r);
         EXPECT_EQ((*r)["released"], true);
         EXPECT_FALSE(mounted("docs-view-x")) << table();
         EXPECT_TRUE(mounted("docs")) << table();
       }},
      {"resize, renamed: the mount is put back, and wanted, under the new name", "volumes.resize",
       {{"volume_id", docs}, {"size_bytes", two}}, docsHereRenamed,
       [&](const sys::Result<json>& r) {
         ASSERT_TRUE(r) << message(r);
         EXPECT_EQ((*r)["remounted"], true);
         EXPECT_FALSE(mounted("docs")) << table();
         EXPECT_TRUE(mounted("docs2")) << table();
         EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs2"}}));
       }},
      // ---- a folder of another volume or view at the object's name.
      {"open a view where a volume's folder is", "views.open", {{"volume_id", docs}, {"timestamp", "2026"}, {"name", "x"}},
       [&] { mountLine("docs-view-x", "docs-view-x"); },
       [&](const sys::Result<json>& r) {
         ASSERT_TRUE(r) << message(r);
         EXPECT_EQ((*r)["mounted"], false);
         EXPECT_NE((*r).value("note", "").find("holds the share docs-view-x"), std::string::npos) << r->dump();
         EXPECT_TRUE(mounted("docs-view-x")) << table();
       }},
      {"close a view where a volume's folder is", "views.close", {{"volume_id", docs}, {"name", "x"}},
       [&] {
         viewOpen();
         mountLine("docs-view-x", "docs-view-x");
       },
       [&](const sys::Result<json>& r) {
         ASSERT_TRUE(r) << message(r);
         EXPECT_EQ((*r)["released"], true);
         EXPECT_NE((*r).value("note", "").find("holds the share docs-view-x"), std::string::npos) << r->dump();
         EXPECT_TRUE(mounted("docs-view-x")) << table();
       }},
      {"attach a volume where a view's folder is", "mount.attach", {{"volume_id", dvx}},
       [&] { mountLine("view-x", "docs-view-x"); },
       [&](const sys::Result<json>& r) {
         ASSERT_FALSE(r) << message(r);
         EXPECT_NE(message(r).find("holds the share view-x"), std::string::npos) << message(r);
         EXPECT_TRUE(wanted->read().empty());
       }},
      {"detach a volume where a view's folder is", "mount.detach", {{"volume_id", dvx}, {"name", "docs-view-x"}},
       [&] { mountLine("view-x", "docs-view-x"); },
       [&](const sys::Result<json>& r) {
         ASSERT_FALSE(r) << message(r);
         EXPECT_NE(message(r).find("nothing was unmounted"), std::string::npos) << message(r);
         EXPECT_TRUE(mounted("docs-view-x")) << table();
       }},
      {"remove a volume where a view's folder is", "volumes.remove", {{"volume_id", dvx}},
       [&] { mountLine("view-x", "docs-view-x"); },
       [&](const sys::Result<json>& r) {
         ASSERT_TRUE(r) << message(r);
         EXPECT_EQ((*r)["deleted"], true);
         EXPECT_TRUE(mounted("docs-view-x")) << table();
       }},
      {"attach a volume named like another's wanted folder", "mount.attach", {{"volume_id", dvx}},
       [&] {
         mountLine("docs-view-x", "docs-view-x");
         ASSERT_TRUE(wanted->remember(docs, "docs-view-x"));  // docs was made as docs-view-x, and renamed
       },
       [&](const sys::Result<json>& r) {
         ASSERT_FALSE(r) << message(r);
         EXPECT_NE(message(r).find(fmt::format("holds volume {}'s share", docs)), std::string::npos) << message(r);
         EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs-view-x"}}));
       }},
      // ---- an appliance of another account: never read, entered or mounted.
      {"iSCSI details of another account's appliance", "volumes.iscsi.local", {{"volume_id", docs}},
       [&] { limactlState({{"vm", {{"status", "Running"}}}, {"containers", {{"vorn-9", theirs}}}}); },
       [&](const sys::Result<json>& r) {
         ASSERT_FALSE(r) << message(r);
         EXPECT_NE(message(r).find("does not belong to the account"), std::string::npos) << message(r);
         EXPECT_FALSE(logsRead());
       }},
      {"attach from another account's appliance", "mount.attach", {{"volume_id", docs}},
       [&] { limactlState({{"vm", {{"status", "Running"}}}, {"containers", {{"vorn-9", theirs}}}}); },
       [&](const sys::Result<json>& r) {
         ASSERT_FALSE(r) << message(r);
         EXPECT_NE(message(r).find("does not belong to the account"), std::string::npos) << message(r);
         EXPECT_FALSE(mounted("docs")) << table();
         EXPECT_FALSE(entered());
       }},
      {"logs of another account's appliance", "appliance.logs", {{"container", "vorn-9"}},
       [&] { limactlState({{"vm", {{"status", "Running"}}}, {"containers", {{"vorn-9", theirs}}}}); },
       [&](const sys::Result<json>& r) {
         ASSERT_FALSE(r) << message(r);
         EXPECT_FALSE(logsRead());
       }},
  };
  // ---- a volume list that fails or is slow fails only what needs it.
  for (const auto& [how, broken] : std::vector<std::pair<std::string, std::function<void()>>>{{"fails", listFails},
                                                                                              {"is slow", listSlow}}) {
    auto docsHere = [&, broken] {
      mountLine("docs", "docs");
      ASSERT_TRUE(wanted->remember(docs, "docs"));
      broken();
    };
    cases.push_back({"remove, the list " + how, "volumes.remove", {{"volume_id", docs}}, docsHere,
                     [&](const sys::Result<json>& r) {
                       docsGone(r);
                       if (!r) return;
                       // Whose the appliance is could not be read: it stays, and the note says why.
                       EXPECT_EQ((*r)["appliance_removed"], false);
                       EXPECT_NE((*r).value("note", "").find("volume list could not be read"), std::string::npos);
                       EXPECT_TRUE(applianceHere());
                     }});
    cases.push_back({"detach, the list " + how, "mount.detach", {{"volume_id", docs}}, docsHere, docsGone});
    cases.push_back({"attach, the list " + how, "mount.attach", {{"volume_id", docs}}, broken,
                     [&](const sys::Result<json>& r) {
                       ASSERT_TRUE(r) << message(r);
                       EXPECT_TRUE(mounted("docs")) << table();
                       EXPECT_EQ(wanted->read(), (std::vector<wantedMount>{{docs, "docs"}}));
                     }});
    cases.push_back({"resize, the list " + how, "volumes.resize", {{"volume_id", docs}, {"size_bytes", two}}, docsHere,
                     [&](const sys::Result<json>& r) {
                       ASSERT_TRUE(r) << message(r);
                       EXPECT_EQ((*r)["remounted"], true);
                       EXPECT_TRUE(mounted("docs")) << table();
                     }});
    cases.push_back({"close a view, the list " + how, "views.close", {{"volume_id", docs}, {"name", "x"}},
                     [&, broken] {
                       viewOpen();
                       mountLine("view-x", "docs-view-x");
                       broken();
                     },
                     [&](const sys::Result<json>& r) {
                       ASSERT_TRUE(r) << message(r);
                       EXPECT_FALSE(mounted("docs-view-x")) << table();
                     }});
    cases.push_back({"iSCSI details, the list " + how, "volumes.iscsi.local", {{"volume_id", docs}}, broken,
                     [&](const sys::Result<json>& r) {
                       ASSERT_FALSE(r) << message(r);
                       EXPECT_FALSE(logsRead());
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.restore(*seeded);
    appliances.set(docs, {{"identity", {{"container", "vorn-9"}, {"nfs_port", 2049}}}});
    appliances.set(dvx, {{"identity", {{"container", "vorn-9"}, {"nfs_port", 2049}}}});
    limactlState({{"vm", {{"status", "Running"}}}, {"containers", {{"vorn-9", mine}}}});
    mac.writeOwned(mac.root() + "/etc/mtab", "", 0644);
    mac.writeOwned(mac.root() + "/bin/limactl-argv.log", "", 0644);
    ASSERT_TRUE(wanted->write({}));
    c.setup();
    c.check(*a->callLocal(c.method, {}, c.params));
  }
}

}  // namespace
}  // namespace vorn::sessiontest
