// The one-shot agent call against real unix sockets: the scripted agent, a
// listener whose queue is full, a path where nothing listens, and an agent
// that another user runs.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/cmd/agentcall.hpp"
#include "tests/support/scoped.hpp"
#include "tests/fakes/agent/fake_agent.hpp"
#include "tests/volume_e2e/harness.hpp"

namespace vorn::volumetest {
namespace {

using cmd::localAgentCall;
using fakes::FakeAgent;
using fakes::Step;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kNoAgent(cmd::kNoAgent);

// VORN_AGENT_SOCKET points at `path` for one test.
class AgentCall : public ::testing::Test {
 protected:
  void useSocket(const std::string& path) { socket.emplace("VORN_AGENT_SOCKET", path.c_str()); }

  std::optional<testsupport::ScopedEnv> socket;
  TempDir dir;
};

TEST_F(AgentCall, RequestLineAndSuccessfulReplies) {
  FakeAgent agent;
  ASSERT_EQ(agent.start(), "");
  useSocket(agent.path());

  struct Case {
    Step step;
    json want;
  };
  const std::vector<Case> cases = {
      {Step::result({{"removed", "c"}}), {{"removed", "c"}}},
      {Step::result(nullptr), json::object()},
      {Step::empty(), json::object()},
      // Only the first line counts.
      {Step::raw("{\"id\":{id},\"result\":{\"n\":1}}\n{\"id\":{id},\"error\":{\"message\":\"late\"}}\n"), {{"n", 1}}},
      // A line longer than one read is read whole.
      {Step::result({{"long", std::string(20000, 'x')}}), {{"long", std::string(20000, 'x')}}},
      // An error member that is null is no error.
      {Step::raw("{\"error\":null,\"result\":{\"ok\":true}}\n"), {{"ok", true}}},
  };
  for (const auto& c : cases) {
    agent.reply("appliance.remove", c.step);
    agent.clearCalls();
    auto r = localAgentCall("appliance.remove", json{{"container", "c"}}, 10s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
    auto calls = agent.calls("appliance.remove");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].line, R"({"id":1,"jsonrpc":"2.0","method":"appliance.remove","params":{"container":"c"}})");
  }
  // One connection per call.
  EXPECT_EQ(agent.accepted(), static_cast<int>(cases.size()));
}

TEST_F(AgentCall, ParamsGoInNameOrder) {
  FakeAgent agent;
  ASSERT_EQ(agent.start(), "");
  useSocket(agent.path());
  agent.reply("x.y", Step::result(nullptr));
  ASSERT_TRUE(localAgentCall("x.y", json{{"zeta", 1}, {"alpha", "a\"b\n"}, {"mid", json::array({true})}}, 10s));
  EXPECT_EQ(agent.calls("x.y").at(0).line,
            R"({"id":1,"jsonrpc":"2.0","method":"x.y","params":{"alpha":"a\"b\n","mid":[true],"zeta":1}})");
}

TEST_F(AgentCall, Failures) {
  FakeAgent agent;
  ASSERT_EQ(agent.start(), "");
  useSocket(agent.path());

  struct Case {
    std::string name;
    Step step;
    std::optional<std::string> exact;  // the error text; nullopt: its own text, not kNoAgent
  };
  const std::vector<Case> cases = {
      {"error message", Step::error(-32002, "x", 500), "x"},
      {"error without message", Step::raw("{\"error\":{\"code\":-32603}}\n"), ""},
      {"result is a text", Step::result("done"), std::nullopt},
      {"error is a text", Step::raw("{\"error\":\"bad\"}\n"), std::nullopt},
      {"not JSON", Step::raw("nonsense\n"), std::nullopt},
      {"a list", Step::raw("[1]\n"), std::nullopt},
      {"closed at once", Step::close(), std::nullopt},
      {"no answer within the time-out", Step::silence(), std::nullopt},
      {"no line feed within the time-out", Step::raw("{\"result\":{}}"), std::nullopt},
  };
  for (const auto& c : cases) {
    agent.reply("appliance.remove", c.step);
    auto r = localAgentCall("appliance.remove", json{{"container", "c"}}, 500ms);
    ASSERT_FALSE(r) << c.name;
    if (c.exact) {
      EXPECT_EQ(r.error().text(), *c.exact) << c.name;
    } else {
      EXPECT_NE(r.error().text(), kNoAgent) << c.name;
      EXPECT_FALSE(r.error().text().empty()) << c.name;
    }
  }
}

TEST_F(AgentCall, ConnectionEndingBeforeALineFeedFails) {
  FakeAgent agent;
  ASSERT_EQ(agent.start(), "");
  useSocket(agent.path());
  agent.reply("appliance.remove", Step::raw("{\"result\":{}}"));
  std::thread closer([&agent] {
    agent.waitForCalls("appliance.remove", 1);
    agent.closeConnections();
  });
  auto r = localAgentCall("appliance.remove", json{{"container", "c"}}, 3900s);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "EOF");
}

TEST_F(AgentCall, NothingListening) {
  useSocket(dir.path() + "/agent.sock");
  auto r = localAgentCall("appliance.remove", json{{"container", "c"}}, 3900s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNoAgent);

  // A file that is no socket, and a folder that does not exist.
  useSocket(dir.path());
  r = localAgentCall("appliance.remove", json::object(), 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNoAgent);
  useSocket(dir.path() + "/none/agent.sock");
  r = localAgentCall("appliance.remove", json::object(), 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNoAgent);
}

TEST_F(AgentCall, ConnectionThatNeverCompletesGivesUp) {
  // The listener's queue is full: the connection waits, and the call gives
  // up on it (after its 2 seconds) instead of waiting for the 3900 given.
  FullBacklogListener listener(dir.path() + "/agent.sock");
  if (!listener.full()) GTEST_SKIP() << "this kernel does not hold connections back";
  useSocket(dir.path() + "/agent.sock");
  auto r = localAgentCall("appliance.remove", json{{"container", "c"}}, 3900s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNoAgent);
}

TEST_F(AgentCall, AgentOfAnotherUserIsNoAgent) {
  ForeignAgent foreign;
  if (!foreign.available()) GTEST_SKIP() << "needs root to run a listener as another user";
  useSocket(foreign.path());
  auto r = localAgentCall("appliance.remove", json{{"container", "vorn-backups"}}, 10s);
  ASSERT_FALSE(r) << "a listener of uid 65534 was trusted";
  EXPECT_EQ(r.error().text(), kNoAgent);
  EXPECT_FALSE(foreign.sawRequest()) << "the request went to another user's listener";
}

}  // namespace
}  // namespace vorn::volumetest
