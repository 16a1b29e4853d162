// The engine and mount tools made to hang and to flood, in-process so that
// the test sets their time-outs (fractions of a second instead of minutes):
// a hung tool is stopped with its whole process group, a flood is capped.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cli/internal/agent/appliance.hpp"
#include "cli/internal/agent/engine.hpp"
#include "cli/internal/agent/mount.hpp"
#include "cli/internal/agent/tokenstore.hpp"
#include "cli/internal/agent/tools.hpp"
#include "cli/internal/limits/calls.hpp"
#include "cli/internal/sys/file.hpp"
#include "tests/agent_session_e2e/support.hpp"
#include "tests/fakes/control_plane/appliance_routes.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/support/scoped.hpp"

namespace vorn::sessiontest {
namespace {

using agenttest::eventually;
using agenttest::TempDir;

// f() run on a thread of its own; nullopt when it has not returned after
// kPatience (a hang: the thread is left behind).
template <class F>
auto within(F f) -> std::optional<decltype(f())> {
  auto done = std::make_shared<std::promise<decltype(f())>>();
  auto result = done->get_future();
  std::thread([done, f]() mutable { done->set_value(f()); }).detach();
  if (result.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The pids a hung fake tool wrote (its own and its child's).
std::vector<pid_t> pidsIn(const std::string& file) {
  std::vector<pid_t> out;
  std::istringstream in(readFile(file));
  pid_t p;
  while (in >> p) out.push_back(p);
  return out;
}

bool gone(pid_t p) { return ::kill(p, 0) != 0 && errno == ESRCH; }

agent::ToolTimes shortTimes() {
  agent::ToolTimes t;
  t.look = t.change = t.startVM = t.stopVM = t.create = t.stopGrace = std::chrono::milliseconds(400);
  return t;
}

void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(sys::writeFileAtomic(path, data, mode));
}

class Hang : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((tmp / "bin").c_str(), 0755);
    writeFile(tmp / "bin/limactl", readFile(std::string(VORN_SOURCE_DIR) + "/tests/fakes/engine/fake-limactl"), 0755);
    agent::EngineTools tools = agent::EngineTools::from(agent::Options{});
    tools.limactl = tmp / "bin/limactl";
    tools.times = shortTimes();
    engine = std::make_shared<agent::Engine>(tools, "", nullptr);
  }
  void limaState(const json& s) { writeFile(tmp / "bin/limactl-state.json", s.dump()); }

  TempDir tmp;
  std::shared_ptr<agent::Engine> engine;
};

TEST_F(Hang, AHungEngineToolIsStoppedWithItsWholeGroup) {
  limaState({{"vm", {{"status", "Running"}}}, {"hang", {"list --json"}}});
  // Time enough for the fake tool (an interpreter) to start its child and
  // note both pids on a busy machine before it is stopped.
  agent::EngineTools hungTools = engine->tools();
  hungTools.times.look = 2s;
  auto hung = std::make_shared<agent::Engine>(hungTools, "", nullptr);
  auto listed = within([e = hung] { return e->limactl({}, {"list", "--json"}); });
  ASSERT_TRUE(listed) << "limactl list --json was never stopped";
  ASSERT_FALSE(*listed);
  EXPECT_EQ(listed->error().text(), "limactl list --json: no answer within 2s (stopped)");
  auto pids = pidsIn(tmp / "bin/limactl-hang.pids");
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p << " outlived its time-out";

  // vm.status (and so the loop's tick) answers: the machine reads as absent.
  // (--version has time enough to answer, even on a busy machine.)
  agent::EngineTools tools = engine->tools();
  tools.times.look = 3s;
  auto patient = std::make_shared<agent::Engine>(tools, "", nullptr);
  auto status = within([e = patient] { return agent::vmInfoJSON(e->status({})); });
  ASSERT_TRUE(status) << "vm.status never answered";
  EXPECT_EQ(*status, (json{{"exists", false}, {"status", ""}, {"limactl", "1.0.3"}}));
}

// Tool times where one tool alone may take longer than a whole call: the
// call's wait must bound its tools together.
agent::ToolTimes callTimes() {
  agent::ToolTimes t;
  t.look = 10s;
  t.vmStatus = 6s;
  t.mountState = 6s;
  return t;
}

bool startsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// Each way limactl can fail to answer, a test of its own: each waits out the
// call's real 6 s limit, so apart they run side by side.
struct VmStatusCase {
  std::string name;
  json state;         // of the fake limactl
  std::string names;  // the call the error names
  friend void PrintTo(const VmStatusCase& c, std::ostream* os) { *os << c.name; }
};

class VmStatusHang : public Hang, public ::testing::WithParamInterface<VmStatusCase> {};

TEST_P(VmStatusHang, AnswersWithinItsWaitWhateverLimactlDoes) {
  const VmStatusCase& c = GetParam();
  agent::EngineTools tools = engine->tools();
  tools.times = callTimes();
  auto slowEngine = std::make_shared<agent::Engine>(tools, "", nullptr);
  agent::Agent a(agent::Options{});
  agent::registerEngineMethods(a, slowEngine);
  json state = c.state;
  state["vm"] = {{"status", "Running"}};
  limaState(state);
  const auto start = std::chrono::steady_clock::now();
  auto r = within([&a] { return *a.callLocal("vm.status", {}); });
  ASSERT_TRUE(r) << "vm.status never answered";
  const auto took = std::chrono::steady_clock::now() - start;
  // Before its end, and sooner than a single tool's own time-out.
  EXPECT_LT(took, tools.times.look);
  ASSERT_FALSE(*r) << r->value();
  const std::string text = r->error().text();
  EXPECT_TRUE(startsWith(text, "vm.status did not finish within 6s, so it was stopped: " + c.names +
                                   ": no answer within "))
      << text;
  EXPECT_TRUE(text.ends_with("s (stopped)")) << text;
  // The time it was given is what the call had left, not its own 10s.
  EXPECT_EQ(text.find("within 10s"), std::string::npos) << text;
  EXPECT_EQ(agent::toRPCError(r->error()).Code, agent::CodeLocal);
  for (pid_t p : pidsIn(tmp / "bin/limactl-hang.pids"))
    EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p << " outlived its call";

  // Once limactl answers again, the status as always.
  ::unlink((tmp / "bin/limactl-hang.pids").c_str());
  limaState({{"vm", {{"status", "Stopped"}}}});
  auto fine = a.callLocal("vm.status", {});
  ASSERT_TRUE(fine && *fine);
  EXPECT_EQ(**fine, (json{{"exists", true}, {"status", "Stopped"}, {"limactl", "1.0.3"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Limactl, VmStatusHang,
    ::testing::Values(VmStatusCase{"Hung", {{"hang", {"--version", "list --json"}}}, "limactl --version"},
                      VmStatusCase{"DeafToSigterm", {{"deaf", {"--version", "list --json"}}}, "limactl --version"},
                      VmStatusCase{"ListHangs", {{"hang", {"list --json"}}}, "limactl list --json"},
                      VmStatusCase{"SlowVersionDeafList",
                                   {{"slow", {{"--version", 1}}}, {"deaf", {"list --json"}}},
                                   "limactl list --json"}),
    [](const ::testing::TestParamInfo<VmStatusCase>& i) { return i.param.name; });

TEST_F(Hang, EveryKindOfCallHasATimeOutFittingItsJob) {
  agent::Engine real(agent::EngineTools::from(agent::Options{}), "", nullptr);
  using std::chrono::minutes, std::chrono::seconds;
  const std::vector<std::pair<std::vector<std::string>, std::chrono::milliseconds>> cases = {
      {{"--version"}, seconds(15)},
      {{"list", "--json"}, seconds(15)},
      {{"create", "--name=vorn", "--tty=false", "x.yaml"}, minutes(30)},
      {{"start", "vorn", "--tty=false"}, minutes(10)},
      {{"stop", "vorn"}, minutes(5)},
      {{"stop", "-f", "vorn"}, minutes(2)},
      {{"shell", "--workdir", "/", "vorn", "docker", "ps", "-a"}, seconds(15)},
      {{"shell", "--workdir", "/", "vorn", "docker", "logs", "--tail", "60", "vorn-1"}, seconds(15)},
      {{"shell", "--workdir", "/", "vorn", "docker", "start", "vorn-1"}, minutes(2)},
      {{"shell", "--workdir", "/", "vorn", "docker", "stop", "-t", "3600", "vorn-1"}, seconds(3660)},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(real.timeoutFor(args), want) << args[0] << " " << args.back();
}

TEST_F(Hang, FloodedListingsAreRefusedAndLogsKeepTheirEnd) {
  const std::string logs = "shell --workdir / vorn docker logs --tail 60 vorn-1";
  limaState({{"vm", {{"status", "Running"}}},
             {"containers", {{"vorn-1", {{"state", "running"}, {"logs", "first\nlast line\n"}}}}},
             {"flood", {{"list --json", 20 << 20}, {logs, 8000000}}}});
  // Time enough to print all of it, even on a busy machine: only the cap is tested here.
  agent::EngineTools tools = engine->tools();
  tools.times = agent::ToolTimes{};
  engine = std::make_shared<agent::Engine>(tools, "", nullptr);
  auto listed = engine->limactl({}, {"list", "--json"});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(),
            "limactl list --json: its output is larger than 16 MiB, more than any listing of the engine holds; it "
            "was not read");
  EXPECT_FALSE(engine->status({}).Exists);

  auto tail = engine->docker({}, {"logs", "--tail", "60", "vorn-1"}, agent::Engine::Output::Tail);
  ASSERT_TRUE(tail) << tail.error().text();
  EXPECT_EQ(tail->size(), agent::kTailLimit);
  EXPECT_TRUE(tail->ends_with("x\nfirst\nlast line\n"));
}

TEST_F(Hang, AHungMountTableNeverBlocksMountStateOrDetach) {
  const std::string root = tmp / "mac";
  for (const char* d : {"", "/sbin", "/etc"}) ::mkdir((root + d).c_str(), 0755);
  std::string tool = readFile(std::string(VORN_SOURCE_DIR) + "/tests/fakes/engine/fake-mount-tool");
  for (const char* name : {"mount_smbfs", "mount_nfs", "diskutil", "umount", "mount"})
    writeFile(root + "/sbin/" + name, tool, 0755);
  testsupport::ScopedEnv systemRoot("VORNVALE_SYSTEM_ROOT", root.c_str());
  testsupport::ScopedEnv home("HOME", tmp.path().c_str());
  writeFile(root + "/etc/mtab", "127.0.0.1:/docs on " + std::string(tmp / "Vornvale/docs") + " (nfs, vers=4)\n");
  agent::MountTools tools{root + "/sbin/mount_smbfs", root + "/sbin/mount_nfs", root + "/sbin/diskutil",
                          root + "/sbin/umount",      root + "/sbin/mount",     root + "/usr/bin/security",
                          shortTimes()};
  agent::Agent a(agent::Options{});
  auto mounts = std::make_shared<agent::Mounts>(a, engine, tools);
  // Read with the usual time-outs: a busy machine may take longer than the short ones.
  agent::MountTools usual = tools;
  usual.times = agent::ToolTimes{};
  ASSERT_EQ(agent::Mounts(a, engine, usual).state().size(), 1u);

  writeFile(root + "/etc/mount-hangs", "");
  auto state = within([mounts] { return agent::mountEntriesJSON(mounts->state()); });
  ASSERT_TRUE(state) << "mount.state never answered";
  EXPECT_EQ(*state, json::array());
  // A detach that cannot read the table does not claim success.
  auto detached = within([mounts] { return mounts->detachFolder({}, "docs"); });
  ASSERT_TRUE(detached) << "mount.detach never answered";
  ASSERT_FALSE(*detached);
  EXPECT_EQ(detached->error().text(), "unmount: mount: no answer within 400ms (stopped)");
  for (pid_t p : pidsIn(root + "/etc/hang.pids"))
    EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p << " outlived its time-out";

  // mount.state, the method: within its wait whatever the table does, and a
  // table that did not answer is an error naming the tool, not an empty list.
  ::unlink((root + "/etc/hang.pids").c_str());
  tools.times = callTimes();
  auto slowMounts = std::make_shared<agent::Mounts>(a, engine, tools);
  agent::registerMountMethods(a, slowMounts, nullptr);
  for (const char* how : {"mount-hangs", "mount-deaf"}) {
    SCOPED_TRACE(how);
    ::unlink((root + "/etc/mount-hangs").c_str());
    writeFile(root + "/etc/" + how, "");
    const auto start = std::chrono::steady_clock::now();
    auto r = within([&a] { return *a.callLocal("mount.state", {}); });
    ASSERT_TRUE(r) << "mount.state never answered";
    EXPECT_LT(std::chrono::steady_clock::now() - start, tools.times.look);
    ASSERT_FALSE(*r) << r->value();
    EXPECT_TRUE(startsWith(r->error().text(), "mount.state did not finish within 6s, so it was stopped: mount: no "
                                              "answer within "))
        << r->error().text();
    EXPECT_EQ(r->error().text().find("within 10s"), std::string::npos) << r->error().text();
    for (pid_t p : pidsIn(root + "/etc/hang.pids"))
      EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p << " outlived its call";
    ::unlink((root + "/etc/" + how).c_str());
    ::unlink((root + "/etc/hang.pids").c_str());
  }
  auto fine = a.callLocal("mount.state", {});
  ASSERT_TRUE(fine && *fine);
  EXPECT_EQ((**fine).size(), 1u);
}

TEST_F(Hang, ADeployWhoseRunBlockHangsAnswersWithinItsLimit) {
  // The run block starts the appliance with docker, which never answers.
  fakes::FakeControlPlane fake;
  fakes::ApplianceReplies appliances{fake};
  fake.addUser("vt_ann", "ann@example.com", false, "Ann Co");
  ASSERT_TRUE(fake.start());
  const int64_t id = fake.addVolume("vt_ann", "media", 1 << 30)["id"];
  const std::string run = fmt::format("{} shell --workdir / vorn docker run -d --name vorn-{} vornvale/appliance:1",
                                      std::string(tmp / "bin/limactl"), id);
  appliances.setToken(id, {{"run_command", "echo pulling\n" + run}, {"identity", {{"container", fmt::format("vorn-{}", id)}}}});
  limaState({{"vm", {{"status", "Running"}}}, {"hang", {run.substr(run.find(" shell") + 1)}}});

  agent::EngineTools tools = engine->tools();
  tools.times = agent::ToolTimes{};
  tools.times.deploy = 6s;
  auto slow = std::make_shared<agent::Engine>(tools, "", nullptr);
  agent::Options opts;
  opts.APIBase = fake.url();
  agent::Agent a(opts);
  ASSERT_TRUE(a.setSession(agent::SavedToken{.Token = "vt_ann", .Email = "ann@example.com", .APIBase = fake.url()}));
  agent::registerApplianceMethods(a, std::make_shared<agent::Appliances>(a, slow));

  const auto start = std::chrono::steady_clock::now();
  auto r = within([&a, id] { return *a.callLocal("appliance.deploy", {}, json{{"volume_id", id}}); });
  ASSERT_TRUE(r) << "appliance.deploy never answered";
  EXPECT_LT(std::chrono::steady_clock::now() - start, tools.times.deploy);
  ASSERT_FALSE(*r) << r->value();
  EXPECT_TRUE(startsWith(r->error().text(), "appliance.deploy did not finish within 6s, so it was stopped: the run "
                                            "block did not finish within "))
      << r->error().text();
  EXPECT_EQ(agent::toRPCError(r->error()).Code, agent::CodeLocal);
  // The run block's whole group went with it: the shell, limactl and its child.
  auto pids = pidsIn(tmp / "bin/limactl-hang.pids");
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p << " outlived the call";
}

// An enrolment whose service is slow and whose keychain does not answer still
// ends within its limit, and keeps the token (in the file the keychain's
// place falls back to).
TEST(EnrolmentTime, ASlowServiceAndAHungKeychainShareTheCallsLimit) {
  TempDir tmp;
  const std::string security = tmp / "security";
  writeFile(security, "#!/bin/sh\nexec sleep 60\n", 0755);
  fakes::FakeControlPlane fake;
  auto ann = fake.addUser("vt_ann", "ann@example.com", false, "Ann Co");
  ASSERT_TRUE(fake.start());
  const std::string code = fmt::format("vorn-TEST-{:04d}-0001", ann.id);
  fake.withState([&](fakes::FakeControlPlane::State& s) { s.enrolCodes[code] = json{{"code", code}, {"user_id", ann.id}}; });
  fake.override({.method = "POST", .path = "/v1/auth/enroll", .delay = 1s});

  auto store = std::make_shared<agent::KeyringStore>();
  store->Security = security;
  store->fallback.Path = tmp / "desktop-token.json";
  store->timeout = 8s;  // alone, longer than the whole call may take
  testsupport::ScopedEnv config("VORN_CONFIG_DIR", (tmp / "vorn").c_str());
  agent::Options opts;
  opts.APIBase = fake.url();
  agent::Agent a(store, opts);
  ASSERT_EQ(a.localLimit("auth.enroll"), limits::wholeCall("auth.enroll"));
  a.limitLocal("auth.enroll", 6s);

  const auto start = std::chrono::steady_clock::now();
  auto r = within([&a, code] { return *a.callLocal("auth.enroll", {}, json{{"code", code}}); });
  ASSERT_TRUE(r) << "auth.enroll never answered";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ASSERT_TRUE(*r) << r->error().text();
  ASSERT_NE(a.current(), nullptr);
  auto kept = agent::FileStore(store->fallback.Path).Load();
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->Token, a.current()->Token);
  EXPECT_FALSE(kept->Expires.empty());
}

// Every method of the agent's own is in the table of limits that the desktop
// app's waits are made from, bounded as the table says.
TEST(CallLimits, EveryLocalMethodIsBoundAsTheTableSays) {
  agent::Agent a(agent::Options{});
  std::set<std::string> methods;
  for (const auto& m : a.localNames()) {
    SCOPED_TRACE(m);
    methods.insert(m);
    const limits::Call* row = limits::find(m);
    if (!row) {
      ADD_FAILURE() << m << " is not in the table of limits (cli/internal/limits/calls.hpp)";
      continue;
    }
    if (row->bound == limits::Bound::Whole)
      EXPECT_EQ(a.localLimit(m), std::optional<std::chrono::milliseconds>(row->agent));
    else
      EXPECT_FALSE(a.localLimit(m));
    EXPECT_EQ(row->bound == limits::Bound::AtHand || row->bound == limits::Bound::Open, row->agent == 0s);
  }
  for (const auto& row : limits::kCalls) EXPECT_TRUE(methods.count(std::string(row.method))) << row.method << " is no method of the agent";
  // A whole call's tools are stopped in time, and its answer still travels.
  for (const auto& row : limits::kCalls) {
    if (row.bound == limits::Bound::Whole) {
      EXPECT_GT(row.agent, agent::kStopOverrun) << row.method;
    }
  }
}

}  // namespace
}  // namespace vorn::sessiontest
