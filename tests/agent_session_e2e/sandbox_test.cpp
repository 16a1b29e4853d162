// The sandbox that scripts/demo runs, end to end: the fake control plane's
// sandbox routes, the vorn-agent program (as an unprivileged user, over its
// real socket) deploying an appliance in the stand-in engine, and the built
// vorn reading each volume's status.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/agent_session_e2e/support.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/fakes/control_plane/sandbox.hpp"
#include "tests/support/vorn.hpp"

namespace vorn::sessiontest {
namespace {

using agenttest::AgentHome;
using agenttest::AgentProcess;
using agenttest::eventually;
using fakes::FakeControlPlane;

const std::string dot = " \xc2\xb7 ";

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::addSandboxRoutes(fake);
    ann = fake.addUser("vt_ann_login", "ann@example.com", false, "Ann Co");
    ASSERT_TRUE(fake.start());
    mac.writeOwned(mac.limactl(), readFile(std::string(VORN_SOURCE_DIR) + "/tests/fakes/engine/fake-limactl"), 0755);
    mac.writeOwned(mac.root() + "/bin/limactl-state.json",
                   json{{"vm", {{"status", "Running"}, {"arch", "aarch64"}, {"dir", home.path(".lima/vorn")}}}}.dump(),
                   0644);
    agentProc = std::make_unique<AgentProcess>(home, std::vector<std::string>{"--api", fake.url(), "--limactl", mac.limactl()},
                                               std::map<std::string, std::string>{mac.env()});
    ASSERT_TRUE(eventually([&] { return agentProc->err().find("listening on") != std::string::npos || !agentProc->running(); }))
        << agentProc->err();
    ASSERT_TRUE(agentProc->running()) << agentProc->err();
  }
  void TearDown() override {
    agentProc.reset();
    fake.stop();
  }

  // vorn volume status as the customer, on a computer of its own.
  testsupport::Proc status(const std::string& volume) {
    return testsupport::runVorn({"volume", "status", volume},
                                {.env = {"VORN_API_BASE=" + fake.url(), "VORN_TOKEN=vt_ann_login",
                                         "VORN_CONFIG_DIR=" + home.path("customer"), "TZ=UTC"}});
  }

  // The text of the row with that label ("" when there is none).
  static std::string row(const std::string& out, const std::string& label) {
    for (std::size_t at = 0; at < out.size();) {
      std::size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      if (line.starts_with(label + ":")) {
        std::size_t text = line.find_first_not_of(' ', label.size() + 1);
        return text == std::string::npos ? "" : line.substr(text);
      }
    }
    return "";
  }

  AgentHome home;
  FakeMac mac{home};
  FakeControlPlane fake;
  FakeControlPlane::User ann;
  std::unique_ptr<AgentProcess> agentProc;
};

// A new volume has nothing uploaded and no appliance; the one whose appliance
// the agent deployed reports that appliance, with figures that fit it.
TEST_F(Sandbox, StatusFollowsWhatTheAgentDeployed) {
  const int64_t docs = fake.addVolume("vt_ann_login", "docs", 100LL << 30, "nfs")["id"];
  fake.addVolume("vt_ann_login", "vault", 10'000'000'000, "smb");

  auto fresh = status("docs");
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(row(fresh.out, "Appliance"), "not connected") << fresh.out;
  // No appliance: nothing is called synced, the figure is said as it is.
  EXPECT_EQ(row(fresh.out, "Sync"), "0 bytes waiting to upload") << fresh.out;
  EXPECT_EQ(row(fresh.out, "Storage"), "data nothing" + dot + "history nothing (0%)" + dot + "stored nothing") << fresh.out;
  for (const char* never : {"Compression saved", "Errors", "DISK LOW", "Resize", "online"})
    EXPECT_EQ(fresh.out.find(never), std::string::npos) << never << "\n" << fresh.out;

  Conn c(home.socketPath());
  const std::string code = fmt::format("vorn-TEST-{:04d}-0001", ann.id);
  fake.withState([&](FakeControlPlane::State& s) { s.enrolCodes[code] = json{{"code", code}, {"user_id", ann.id}}; });
  c.result("auth.enroll", {{"code", code}});
  const json deployed = c.result("appliance.deploy", {{"volume_id", docs}});
  const std::string box = deployed["identity"]["container"];
  ASSERT_EQ(box, fmt::format("vorn-{}", docs)) << deployed;

  auto live = status("docs");
  ASSERT_EQ(live.code, 0) << live.err;
  EXPECT_EQ(row(live.out, "Appliance"), box + ":, connected, online, last seen 0 s ago") << live.out;
  EXPECT_EQ(row(live.out, "Sync"), "100% synced" + dot + "nothing waiting to upload") << live.out;
  EXPECT_EQ(row(live.out, "Write-back"), "synced, nothing waiting") << live.out;
  // 1/32 of 100 GiB written, half of it in the store.
  EXPECT_EQ(row(live.out, "Storage"),
            "data 1.7 GB" + dot + "history nothing (0%)" + dot + "stored 1.7 GB" + dot + "in use on the volume 3.4 GB")
      << live.out;
  for (const char* never : {"Errors", "DISK LOW", "Resize"})
    EXPECT_EQ(live.out.find(never), std::string::npos) << never << "\n" << live.out;

  // The other volume is still as it was made.
  auto other = status("vault");
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(row(other.out, "Appliance"), "not connected") << other.out;
}

// The appliance's enrolment token reaches the container, and no process's
// arguments on the way, where every local user could read it.
TEST_F(Sandbox, TheEnrolmentTokenIsInNoProcesssArguments) {
  const int64_t docs = fake.addVolume("vt_ann_login", "docs", 1LL << 30, "nfs")["id"];
  Conn c(home.socketPath());
  const std::string code = fmt::format("vorn-TEST-{:04d}-0001", ann.id);
  fake.withState([&](FakeControlPlane::State& s) { s.enrolCodes[code] = json{{"code", code}, {"user_id", ann.id}}; });
  c.result("auth.enroll", {{"code", code}});

  std::atomic<bool> done{false};
  json deployed;
  std::thread call([&] {
    Conn deployer(home.socketPath());
    deployed = deployer.result("appliance.deploy", {{"volume_id", docs}});
    done = true;
  });
  std::map<pid_t, std::string> seen;
  while (!done) {
    argumentsBelow(agentProc->pid(), seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  call.join();
  const std::string box = fmt::format("vorn-{}", docs);
  ASSERT_EQ(deployed["identity"]["container"], box) << deployed;

  const json engine = json::parse(readFile(mac.root() + "/bin/limactl-state.json"));
  const std::string token = engine["containers"][box]["env"].value("VORN_ENROLMENT_TOKEN", "");
  ASSERT_TRUE(token.starts_with("et_") && token.size() > 3) << engine["containers"][box];
  for (const auto& [pid, args] : seen) EXPECT_EQ(args.find(token), std::string::npos) << pid << ": " << args;
  // Every limactl call, the one that ran the container included.
  const std::string argv = readFile(mac.root() + "/bin/limactl-argv.log");
  EXPECT_NE(argv.find("\"run\""), std::string::npos) << argv;
  EXPECT_EQ(argv.find(token), std::string::npos) << argv;
}

}  // namespace
}  // namespace vorn::sessiontest
