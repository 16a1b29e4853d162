// The fake agent itself, driven by a plain socket client.
#include "tests/fakes/agent/fake_agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vorn::fakes {
namespace {

// Blocking client that hands out whole lines. It owns the descriptor and closes it on destruction,
// so a copy would close the same descriptor twice.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero in sun_path; the copy writes none, the
    // zeroed struct supplies it.
    std::memcpy(a.sun_path, path.data(), path.size());
    // Kept in a flag because gtest's fatal assertions need a function returning void and cannot
    // stand in a constructor.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE that
  // ends the test process.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // The next line, or "<eof>".
  std::string line() {
    // The buffer is searched before reading, so two answers that arrive in one read come out one
    // per call. The read blocks without a timeout.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return "<eof>";
      buf_.append(b, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

TEST(FakeAgent, AnswersFromItsScriptAndLogsEveryCall) {
  FakeAgent agent;
  ASSERT_EQ(agent.start(), "");
  agent.reply("agent.version", Step::result({{"version", "1.2.3"}}));
  agent.replies("auth.status", {Step::error(-32000, "nope", 502), Step::result(true)});
  Client c(agent.path());
  ASSERT_TRUE(c.ok());

  c.send(R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})" "\n");
  EXPECT_EQ(Json::parse(c.line()), Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"version":"1.2.3"}})"));
  c.send(R"({"jsonrpc":"2.0","id":2,"method":"auth.status","params":{"a":1}})" "\n");
  EXPECT_EQ(Json::parse(c.line()),
            Json::parse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"nope","status":502}})"));
  c.send(R"({"jsonrpc":"2.0","id":3,"method":"auth.status"})" "\n");
  EXPECT_EQ(Json::parse(c.line()), Json::parse(R"({"jsonrpc":"2.0","id":3,"result":true})"));
  c.send(R"({"jsonrpc":"2.0","id":4,"method":"auth.status"})" "\n");  // the last step repeats
  EXPECT_EQ(Json::parse(c.line()), Json::parse(R"({"jsonrpc":"2.0","id":4,"result":true})"));
  c.send(R"({"jsonrpc":"2.0","id":5,"method":"no.such"})" "\n");
  EXPECT_EQ(Json::parse(c.line())["error"]["message"], "unknown method no.such");
  c.send("not json\n");
  EXPECT_EQ(Json::parse(c.line())["error"]["code"], -32700);

  auto log = agent.calls();
  // Six lines were sent, but the one that is not JSON leaves no log entry, while the unknown
  // method does.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method, "agent.version");
  EXPECT_FALSE(log[0].hasParams);
  EXPECT_TRUE(log[1].hasParams);
  EXPECT_EQ(log[1].params, Json({{"a", 1}}));
  EXPECT_EQ(log[1].id, 2);
  EXPECT_EQ(agent.count("auth.status"), 3u);
  EXPECT_EQ(log[0].connection, 1);
}

TEST(FakeAgent, GatesHoldAnswersUntilReleased) {
  FakeAgent agent;
  ASSERT_EQ(agent.start(), "");
  agent.reply("slow", Step::result(1).heldBy("g"));
  agent.reply("fast", Step::result(2));
  Client c(agent.path());
  // Both requests go in one write with the held one first, so reading id 2 first proves that a
  // held answer does not block later ones on its connection.
  c.send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})" "\n" R"({"jsonrpc":"2.0","id":2,"method":"fast"})" "\n");
  EXPECT_EQ(Json::parse(c.line())["id"], 2);
  agent.release("g");
  EXPECT_EQ(Json::parse(c.line())["id"], 1);
}

TEST(FakeAgent, EventsReachSubscribedConnectionsOnly) {
  FakeAgent agent;
  ASSERT_EQ(agent.start(), "");
  Client a(agent.path()), b(agent.path());
  a.send(R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe"})" "\n");
  EXPECT_EQ(Json::parse(a.line())["result"], Json({{"subscribed", true}}));
  // connect can succeed before the agent has accepted the connection, so wait for both, or the
  // ping could miss b.
  ASSERT_TRUE(agent.waitFor([&] { return agent.openConnections() == 2; }));
  agent.publish("vm.changed", Json{{"status", "Running"}});
  EXPECT_EQ(Json::parse(a.line()), Json::parse(R"({"jsonrpc":"2.0","result":{"status":"Running"},"event":"vm.changed"})"));
  // The third argument sends the event to b as well, which never subscribed. As ping is the first
  // line b reads, it also shows that vm.changed did not reach b.
  agent.publish("ping", std::nullopt, true);
  EXPECT_EQ(Json::parse(b.line()), Json::parse(R"({"jsonrpc":"2.0","event":"ping"})"));
}

TEST(FakeAgent, RawSilenceAndClose) {
  FakeAgent agent;
  ASSERT_EQ(agent.start(), "");
  // {id} is filled in from the request, 7 below, and the newline is part of the raw text.
  agent.reply("raw", Step::raw(R"({"id":{id},"result":"x"})" "\n"));
  agent.reply("quiet", Step::silence());
  agent.reply("bye", Step::close());
  Client c(agent.path());
  c.send(R"({"jsonrpc":"2.0","id":9,"method":"quiet"})" "\n" R"({"jsonrpc":"2.0","id":7,"method":"raw"})" "\n");
  EXPECT_EQ(c.line(), R"({"id":7,"result":"x"})");
  c.send(R"({"jsonrpc":"2.0","id":8,"method":"bye"})" "\n");
  EXPECT_EQ(c.line(), "<eof>");
  // c still holds its own end open, so the count falls to 0 because the agent closed the
  // connection.
  ASSERT_TRUE(agent.waitFor([&] { return agent.openConnections() == 0; }));
}

TEST(FakeAgent, ScriptFilesLoad) {
  FakeAgent agent;
  auto j = Json::parse(R"({"a": {"result": 1}, "b": [{"error": {"code": -32001, "message": "not signed in"}}, {"silence": true, "delay_ms": 5}]})");
  EXPECT_EQ(loadScript(agent, j), "");
  EXPECT_NE(loadScript(agent, Json::parse(R"({"a": {"what": 1}})")), "");
}

TEST(FakeAgent, StopRemovesTheSocketAndItsFolder) {
  std::string path;
  {
    FakeAgent agent;
    ASSERT_EQ(agent.start(), "");
    path = agent.path();
    agent.reply("held", Step::result(1).heldBy("never"));
    Client c(agent.path());
    c.send(R"({"jsonrpc":"2.0","id":1,"method":"held"})" "\n");
    // Without this wait the agent could stop before the request arrived, and no answer would be
    // held.
    ASSERT_TRUE(agent.waitForCalls("held", 1));
  }  // stops with an answer still held
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vorn::fakes
