// The background loop on a real socket, in-process so that the test sets its
// periods (milliseconds instead of 20 seconds and 6 hours) and the clock
// renewal reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cli/internal/agent/session.hpp"
#include "cli/internal/agent/tokenstore.hpp"
#include "tests/agent_session_e2e/support.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::sessiontest {
namespace {

using agenttest::eventually;
using agenttest::ServedAgent;
using agenttest::TempDir;
using fakes::FakeControlPlane;

// Long enough for many ticks of kTick: what must not happen had its chance.
constexpr auto kQuiet = 300ms;
// Fifteen of these periods fit into kQuiet.
constexpr auto kTick = 20ms;

// Holds an agent served on a real socket in this process, with a fake control plane behind it. The
// two local methods that the loop polls are replaced by stubs, so no engine or mount tool is
// needed. A test signs in, subscribes and then calls runLoop with periods of its own choosing.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addUser("vt_ann", "ann@example.com", false, "Ann Co");
    ASSERT_TRUE(fake.start());
    // The id that the fake gave to the token made by addUser is looked up by the token's secret.
    // signIn saves it with the token. 0 stands for no match.
    annId = fake.withState([](FakeControlPlane::State& s) {
      for (const auto& [id, t] : s.tokens)
        if (t.secret == "vt_ann") return id;
      return int64_t{0};
    });
    agent::Options opts;
    opts.APIBase = fake.url();
    opts.UserAgent = "vorn-agent/test";
    served = std::make_unique<ServedAgent>(
        tmp / "agent.sock",
        [this](agent::Agent& a) {
          a.registerLocal("vm.status", [this](const sys::Context&, const json&) -> sys::Result<json> {
            // Counted before the wait and the failure, so vmCalls also includes calls that hang or
            // fail.
            ++vmCalls;
            if (vmHangs) gates.wait("vm");
            if (vmFails) return sys::fail(agent::localError("limactl: not found"));
            return json{{"name", "vorn"}, {"status", "Running"}};
          });
          a.registerLocal("mount.state", [](const sys::Context&, const json&) -> sys::Result<json> {
            return json::array({{{"name", "docs"}, {"mountpoint", "/Users/ann/Vornvale/docs"}}});
          });
          // Read anew at each call, so a test moves the time by storing seconds since the epoch in
          // clock. Left at 0 it reads 1970, which is far from the default expiry in 2040.
          a.setClock([this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load())); });
        },
        opts);
    ASSERT_TRUE(served->waitListening());
  }
  void TearDown() override {
    // The order matters. A tick may still be waiting at a gate, and then the join would never
    // return, so the gates open first. The loop's thread uses the agent, so it is joined before
    // served is destroyed. The fake service goes last.
    gates.openAll();
    stop.request_stop();
    if (loop.joinable()) loop.join();
    served.reset();
    fake.stop();
  }

  agent::Agent& agent() { return served->agent(); }
  // Call it at most once in a test: assigning to a std::thread that is still joinable ends the
  // program. The loop runs until TearDown requests a stop.
  void runLoop(std::chrono::milliseconds tick, std::chrono::milliseconds renewEvery) {
    loop = std::thread([this, tick, renewEvery] {
      agent().Background(sys::Context{stop.get_token(), std::nullopt}, tick, renewEvery);
    });
  }
  // An empty api means the fake control plane; another address cuts this session off from it.
  void signIn(std::string api = "", std::string expires = "2040-01-01T00:00:00Z") {
    ASSERT_TRUE(agent().setSession(agent::SavedToken{.Token = "vt_ann",
                                                     .TokenID = annId,
                                                     .Email = "ann@example.com",
                                                     .APIBase = api.empty() ? fake.url() : api,
                                                     .Expires = expires}));
  }
  // Counted from the fake's journal by method and path, so other requests, such as a renewal, do
  // not disturb the number.
  size_t volumeRequests() {
    size_t n = 0;
    for (const auto& r : fake.journal())
      if (r.method == "GET" && r.path == "/v1/volumes") ++n;
    return n;
  }
  // The names of the next n events.
  std::vector<std::string> nextEvents(Conn& c, size_t n, std::vector<json>* payloads = nullptr) {
    std::vector<std::string> names;
    while (names.size() < n) {
      auto e = c.event();
      // When no event comes, the list is returned short, so a comparison fails and shows what did
      // arrive.
      if (!e) break;
      names.push_back((*e)["event"]);
      if (payloads) payloads->push_back((*e)["result"]);
    }
    return names;
  }

  TempDir tmp;
  FakeControlPlane fake;
  int64_t annId = 0;
  std::unique_ptr<ServedAgent> served;
  // Atomic, as are the flags and the clock below, because the test's thread and the loop's thread
  // use them at the same time.
  std::atomic<int> vmCalls{0};
  std::atomic<bool> vmFails{false};
  std::atomic<bool> vmHangs{false};  // vm.status waits for gates.open("vm"), as a hung tool would
  agenttest::Gates gates;
  std::atomic<int64_t> clock{0};
  std::stop_source stop;
  std::thread loop;
};

TEST_F(Loop, SubscriberAndSessionGetTheThreeEventsInOrder) {
  json volume = fake.addVolume("vt_ann", "docs", 5LL << 30);
  signIn();
  Conn c(served->socket(), ::geteuid());
  c.result("events.subscribe");
  // With an hour between renewals and the clock at 1970, nothing but the ticks happens while the
  // test runs.
  runLoop(kTick, std::chrono::hours(1));

  std::vector<json> payloads;
  // Six events are two whole ticks, so this checks the order inside a tick and that the next one
  // repeats it.
  auto names = nextEvents(c, 6, &payloads);
  EXPECT_EQ(names, (std::vector<std::string>{"volumes.changed", "vm.changed", "mount.changed", "volumes.changed",
                                             "vm.changed", "mount.changed"}));
  ASSERT_EQ(payloads.size(), 6u);
  EXPECT_EQ(payloads[0], json::array({volume}));  // the service's reply as it came
  EXPECT_EQ(payloads[1], (json{{"name", "vorn"}, {"status", "Running"}}));
  EXPECT_EQ(payloads[2], json::array({{{"name", "docs"}, {"mountpoint", "/Users/ann/Vornvale/docs"}}}));
  auto journal = fake.journal();
  ASSERT_FALSE(journal.empty());
  // The first request in the journal is the listing, so neither signing in nor subscribing sent
  // one before it.
  EXPECT_EQ(journal[0].target, "/v1/volumes");
  EXPECT_EQ(journal[0].header("Authorization"), "Bearer vt_ann");
}

TEST_F(Loop, UnreachableServiceLeavesOutOnlyVolumesChanged) {
  signIn("http://127.0.0.1:1");
  Conn c(served->socket(), ::geteuid());
  c.result("events.subscribe");
  runLoop(kTick, std::chrono::hours(1));
  // Two ticks again: the failed listing neither ends its own tick nor stops the next one.
  EXPECT_EQ(nextEvents(c, 4), (std::vector<std::string>{"vm.changed", "mount.changed", "vm.changed", "mount.changed"}));
}

TEST_F(Loop, FailingEngineStatusLeavesOutOnlyVMChanged) {
  // Set before the loop starts, so that the first tick already meets the failure.
  vmFails = true;
  signIn();
  Conn c(served->socket(), ::geteuid());
  c.result("events.subscribe");
  runLoop(kTick, std::chrono::hours(1));
  EXPECT_EQ(nextEvents(c, 4),
            (std::vector<std::string>{"volumes.changed", "mount.changed", "volumes.changed", "mount.changed"}));
}

TEST_F(Loop, NoSessionNoTickEvents) {
  Conn c(served->socket(), ::geteuid());
  c.result("events.subscribe");
  runLoop(kTick, std::chrono::hours(1));
  EXPECT_FALSE(c.event(kQuiet)) << "an event without a session";
  EXPECT_EQ(volumeRequests(), 0u);
  EXPECT_EQ(vmCalls, 0);
  // Signed in, the same loop starts publishing.
  signIn();
  // The quiet wait above found no event, so this is the first one, and a tick begins with the
  // volumes.
  auto e = c.event();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "volumes.changed");
}

TEST_F(Loop, NoSubscriberNoRequests) {
  signIn();
  runLoop(kTick, std::chrono::hours(1));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(volumeRequests(), 0u);
  EXPECT_EQ(vmCalls, 0);
  Conn c(served->socket(), ::geteuid());
  c.result("events.subscribe");
  auto e = c.event();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "volumes.changed");
  EXPECT_GE(volumeRequests(), 1u);
  // A connection that goes away stops getting them; the loop stops fetching.
  c = Conn(served->socket(), ::geteuid());
  // The new connection never subscribes, so the count falls to 0 once the agent notices that the
  // old one closed. That happens on another thread, hence the polling.
  ASSERT_TRUE(eventually([&] { return agent().subscriberCount() == 0; }));
  size_t before = volumeRequests();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_LE(volumeRequests(), before + 1);  // at most a tick already under way
}

TEST_F(Loop, RenewalAtStartAndOnItsOwnTick) {
  const int64_t expires = 2208988800;  // 2040-01-01T00:00:00Z
  // Set before signing in and before the loop starts, because the loop already checks the expiry
  // at its start.
  clock = expires - 30 * 86400;
  signIn("", "2040-01-01T00:00:00Z");
  // Ticks are an hour apart while renewal is looked at every 30 ms, which gives about ten checks
  // within kQuiet.
  runLoop(std::chrono::hours(1), 30ms);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(agent().current()->Token, "vt_ann");  // 30 days left: nothing to do
  // Time passes: 7 days left. The next renewal tick renews.
  clock = expires - 7 * 86400;
  ASSERT_TRUE(eventually([&] { return agent().current()->Token != "vt_ann"; }));
  // Polled as well, since the log line may come a moment after the token is exchanged.
  EXPECT_TRUE(eventually([&] { return served->log().contains("renewed the desktop token"); }));
}

TEST_F(Loop, RenewalDoesNotWaitBehindAHungTick) {
  const int64_t expires = 2208988800;
  clock = expires - 30 * 86400;
  vmHangs = true;
  signIn("", "2040-01-01T00:00:00Z");
  // The subscriber is needed: without one a tick does not ask for vm.status, and nothing would
  // hang.
  Conn c(served->socket(), ::geteuid());
  c.result("events.subscribe");
  runLoop(kTick, 30ms);
  // A tick is stuck in the engine's status.
  ASSERT_TRUE(gates.waitStarted(1));
  // Renewal falls due meanwhile and is done all the same.
  clock = expires - 3 * 86400;
  // The gate is still closed here, so this can pass only if renewal does not queue behind the
  // tick.
  EXPECT_TRUE(eventually([&] { return agent().current()->Token != "vt_ann"; }));
  // Once the tool answers, the ticks go on.
  gates.open("vm");
  auto names = nextEvents(c, 6);
  // In a tick mount.changed comes after vm.status, so seeing it shows that the loop got past the
  // call that hung.
  EXPECT_NE(std::find(names.begin(), names.end(), "mount.changed"), names.end());
}

TEST_F(Loop, ATokenWithThreeDaysLeftIsRenewedAtStartNotAfterSixHours) {
  const int64_t expires = 2208988800;
  clock = expires - 3 * 86400;
  signIn("", "2040-01-01T00:00:00Z");
  // The next renewal check would be six hours away, so only the one at the start can exchange the
  // token in time.
  runLoop(std::chrono::hours(1), std::chrono::hours(6));
  ASSERT_TRUE(eventually([&] { return agent().current()->Token != "vt_ann"; }));
  auto s = agent().current();
  // The status must describe the renewed token, not the one that was signed in with.
  EXPECT_EQ(agent().authStatus()["token_id"], s->TokenID);
}

}  // namespace
}  // namespace vorn::sessiontest
