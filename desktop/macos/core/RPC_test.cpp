// The agent client against the scripted fake agent over a real unix socket.
#include "desktop/macos/core/RPC.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/sys/path.hpp"
#include "desktop/macos/testing/FakeScheduler.hpp"
#include "desktop/macos/testing/CallAndWait.hpp"
#include "desktop/macos/testing/TestApp.hpp"
#include "tests/fakes/agent/fake_agent.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/socket.hpp"
#include "desktop/macos/core/Lenient.hpp"

extern char** environ;

namespace vornvale {
namespace {

using testing::callAndWait;
using vorn::fakes::FakeAgent;
using vorn::fakes::Step;
using namespace std::chrono_literals;

// Outcomes of asynchronous calls, gathered from whatever thread ends them.
// Shared with the completions, which may outlive a test's scope (a reader
// thread fails what is still pending when the fake agent stops).
class Outcomes : public std::enable_shared_from_this<Outcomes> {
 public:
  RPC::Completion slot(int i) {
    return [self = shared_from_this(), i](RPCResult r) {
      std::lock_guard lk(self->mu_);
      self->got_[i].push_back(std::move(r));
    };
  }
  std::size_t count(int i) {
    std::lock_guard lk(mu_);
    return got_[i].size();
  }
  RPCResult get(int i) {
    std::lock_guard lk(mu_);
    return got_[i].at(0);
  }
  std::size_t successes(int i) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const RPCResult& r : got_[i]) n += r.has_value() ? 1 : 0;
    return n;
  }
  bool waitFor(int i, std::size_t n = 1) {
    return testing::waitUntil([&] { return count(i) >= n; });
  }

 private:
  std::mutex mu_;
  std::map<int, std::vector<RPCResult>> got_;
};

class RPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    ASSERT_EQ(agent.start(), "");
  }
  void TearDown() override { clock->dropPending(); }
  // A client whose time-outs run on the fake clock.
  std::shared_ptr<RPC> connected() {
    auto rpc = RPC::make(clock);
    auto r = rpc->connect(agent.path());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return rpc;
  }
  // Once this answer is in, every line the agent wrote before it has been read.
  void sync(RPC& rpc) { (void)callAndWait(rpc, "sync", Json::object(), 1e6); }

  FakeAgent agent;
  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
};

TEST_F(RPCTest, ConsecutiveIdsAndRepliesOutOfOrder) {
  agent.reply("first", Step::result("one").heldBy("a"));
  agent.reply("second", Step::result("two").heldBy("b"));
  auto rpc = connected();
  auto out = std::make_shared<Outcomes>();
  rpc->call("first", Json::object(), 30, out->slot(1));
  rpc->call("second", Json{{"x", 1}}, 30, out->slot(2));
  ASSERT_TRUE(agent.waitForCalls("second", 1));
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, 1);
  EXPECT_EQ(calls[1].id, 2);
  EXPECT_FALSE(calls[0].hasParams);  // an empty map sends no "params"
  EXPECT_EQ(calls[1].params, Json({{"x", 1}}));
  EXPECT_EQ(Json::parse(calls[0].line), Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"first"})"));

  agent.release("b");
  ASSERT_TRUE(out->waitFor(2));
  EXPECT_EQ(out->count(1), 0u);
  EXPECT_EQ(out->get(2).value(), "two");
  agent.release("a");
  ASSERT_TRUE(out->waitFor(1));
  EXPECT_EQ(out->get(1).value(), "one");
  EXPECT_EQ(rpc->pendingCount(), 0u);
}

TEST_F(RPCTest, LinesSplitAndMergedAcrossReads) {
  agent.reply("m", Step::silence());
  auto rpc = connected();
  auto out = std::make_shared<Outcomes>();
  for (int i = 1; i <= 3; ++i) rpc->call("m", Json::object(), 30, out->slot(i));
  ASSERT_TRUE(agent.waitForCalls("m", 3));

  agent.writeRaw(R"({"jsonrpc":"2.0","id":1,"res)");
  std::this_thread::sleep_for(50ms);  // lets the first half arrive as a read of its own
  EXPECT_EQ(out->count(1), 0u);
  // The rest of line 1, noise the reader must drop, and two more replies, in one write.
  agent.writeRaw("ult\":\"one\"}\n"
                 "\n"
                 "not json\n"
                 "[1,2]\n"
                 R"({"jsonrpc":"2.0","id":99,"result":"nobody asked"})" "\n"
                 R"({"jsonrpc":"2.0","id":"2","result":"string id"})" "\n"
                 R"({"jsonrpc":"2.0","id":2,"result":"two"})" "\n"
                 R"({"jsonrpc":"2.0","id":3.0,"result":"three"})" "\n");
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(out->waitFor(i));
  EXPECT_EQ(out->get(1).value(), "one");
  EXPECT_EQ(out->get(2).value(), "two");
  EXPECT_EQ(out->get(3).value(), "three");
  sync(*rpc);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(out->count(i), 1u);
}

TEST_F(RPCTest, LongLinesAreReadWhole) {
  std::string big(300000, 'x');
  agent.reply("big", Step::result(big));
  auto rpc = connected();
  auto r = callAndWait(*rpc, "big", Json::object(), 1e6);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get<std::string>().size(), big.size());
}

TEST_F(RPCTest, ErrorShapes) {
  struct Case {
    const char* name;
    std::string line;  // "{id}" is the request id
    RPCResult want;
  };
  const std::vector<Case> cases = {
      {"empty error object", R"({"id":{id},"error":{}})", std::unexpected(RPCError{-1, "error", {}})},
      {"full error", R"({"id":{id},"error":{"code":-32000,"message":"volume not found","status":404}})",
       std::unexpected(RPCError{-32000, "volume not found", 404})},
      {"mistyped members", R"({"id":{id},"error":{"code":"x","message":5,"status":"404"}})",
       std::unexpected(RPCError{-1, "error", {}})},
      {"fractional code", R"({"id":{id},"error":{"code":1.5,"message":"m"}})",
       std::unexpected(RPCError{-1, "m", {}})},
      {"error that is no object", R"({"id":{id},"error":"boom","result":7})", Json(7)},
      {"null result", R"({"id":{id},"result":null})", Json(nullptr)},
      {"no result", R"({"id":{id}})", Json(nullptr)},
      {"result and error", R"({"id":{id},"result":1,"error":{"code":-32002,"message":"local"}})",
       std::unexpected(RPCError{-32002, "local", {}})},
  };
  for (const auto& c : cases) agent.replies(c.name, {Step::raw(c.line + "\n")});
  auto rpc = connected();
  for (const auto& c : cases) {
    auto got = callAndWait(*rpc, c.name, Json::object(), 1e6);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The agent's own error replies, as the fake writes them.
  agent.reply("signed.out", Step::error(-32001, "this computer is not signed in (auth.enroll first)"));
  auto e = callAndWait(*rpc, "signed.out", Json::object(), 1e6);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code, -32001);
  EXPECT_EQ(e.error().description(), "this computer is not signed in (auth.enroll first)");
  EXPECT_FALSE(e.error().status.has_value());
}

TEST_F(RPCTest, TimeOutTextAndALateReplyIsDropped) {
  agent.reply("slow.method", Step::silence());
  agent.reply("half", Step::silence());
  auto rpc = connected();
  auto out = std::make_shared<Outcomes>();
  rpc->call("slow.method", Json::object(), 30.0, out->slot(1));
  rpc->call("half", Json::object(), 0.5, out->slot(2));
  ASSERT_TRUE(agent.waitForCalls("half", 1));
  clock->advance(0.5);
  ASSERT_EQ(out->count(2), 1u);
  EXPECT_EQ(out->get(2), RPCResult(std::unexpected(RPCError{-32000, "half: no answer from the agent after 0 s", {}})));
  EXPECT_EQ(out->count(1), 0u);
  clock->advance(29.5);
  ASSERT_EQ(out->count(1), 1u);
  EXPECT_EQ(out->get(1),
            RPCResult(std::unexpected(RPCError{-32000, "slow.method: no answer from the agent after 30 s", {}})));

  // The reply comes after all: nobody waits for it any more.
  agent.writeRaw(R"({"jsonrpc":"2.0","id":1,"result":"late"})" "\n");
  sync(*rpc);
  EXPECT_EQ(out->count(1), 1u);
  EXPECT_EQ(rpc->pendingCount(), 0u);
}

TEST_F(RPCTest, TimeOutSecondsSaturate) {
  auto rpc = connected();
  auto out = std::make_shared<Outcomes>();
  agent.reply("forever", Step::silence());
  rpc->call("forever", Json::object(), 1e300, out->slot(1));
  ASSERT_TRUE(agent.waitForCalls("forever", 1));
  clock->advance(std::numeric_limits<double>::infinity());
  ASSERT_EQ(out->count(1), 1u);
  EXPECT_EQ(out->get(1).error().message, "forever: no answer from the agent after 9223372036854775807 s");
}

TEST_F(RPCTest, ClosingFailsEveryPendingCallOnceAndReportsDownOnce) {
  agent.reply("wait", Step::silence());
  auto rpc = connected();
  struct Downs {
    std::mutex mu;
    std::string message;
    std::atomic<int> count{0};
  };
  auto downs = std::make_shared<Downs>();
  rpc->setOnDown([downs](const std::string& m) {
    std::lock_guard lk(downs->mu);
    downs->message = m;
    ++downs->count;
  });
  auto out = std::make_shared<Outcomes>();
  rpc->call("wait", Json::object(), 30, out->slot(1));
  rpc->call("wait", Json::object(), 30, out->slot(2));
  ASSERT_TRUE(agent.waitForCalls("wait", 2));
  agent.closeConnections();
  ASSERT_TRUE(out->waitFor(1));
  ASSERT_TRUE(out->waitFor(2));
  ASSERT_TRUE(testing::waitUntil([&] { return downs->count.load() == 1; }));
  const RPCResult closed = std::unexpected(RPCError{-32603, "the agent connection closed", {}});
  EXPECT_EQ(out->get(1), closed);
  EXPECT_EQ(out->get(2), closed);
  {
    std::lock_guard lk(downs->mu);
    EXPECT_EQ(downs->message, "the agent connection closed");
  }
  EXPECT_FALSE(rpc->isOpen());
  // The time-outs fire later and find nothing to end.
  clock->advance(30);
  EXPECT_EQ(out->count(1), 1u);
  EXPECT_EQ(out->count(2), 1u);
  EXPECT_EQ(downs->count.load(), 1);
}

TEST_F(RPCTest, ACloseStepEndsTheConnection) {
  agent.reply("bye", Step::close());
  auto rpc = connected();
  auto r = callAndWait(*rpc, "bye", Json::object(), 1e6);
  EXPECT_EQ(r, RPCResult(std::unexpected(RPCError{-32603, "the agent connection closed", {}})));
}

TEST_F(RPCTest, TheEndOfAReplacedConnectionFailsNothing) {
  agent.reply("wait", Step::silence());
  auto rpc = connected();
  auto downs = std::make_shared<std::atomic<int>>(0);
  rpc->setOnDown([downs](const std::string&) { ++*downs; });
  auto out = std::make_shared<Outcomes>();
  rpc->call("wait", Json::object(), 30, out->slot(1));
  ASSERT_TRUE(agent.waitForCalls("wait", 1));

  ASSERT_TRUE(rpc->connect(agent.path()).has_value());  // replaces connection 1
  EXPECT_EQ(rpc->generation(), 2u);
  ASSERT_TRUE(agent.waitFor([&] { return agent.accepted() == 2 && agent.openConnections() == 1; }));
  // The new connection works while the old call still waits.
  agent.reply("ping", Step::result("pong"));
  EXPECT_EQ(callAndWait(*rpc, "ping", Json::object(), 1e6).value(), "pong");
  EXPECT_EQ(out->count(1), 0u);
  EXPECT_EQ(downs->load(), 0);
  EXPECT_EQ(agent.calls("ping").at(0).connection, 2);

  // The end of the current one fails the call sent on the earlier one too.
  agent.closeConnections();
  ASSERT_TRUE(out->waitFor(1));
  EXPECT_EQ(out->get(1).error().code, -32603);
  ASSERT_TRUE(testing::waitUntil([&] { return downs->load() == 1; }));
}

// The owner sets its connection-lost handler just after connect returns; a
// connection whose reader ends before that must still be reported, or the
// owner would believe it connected for good and never reconnect.
TEST_F(RPCTest, AnEndBeforeAnyHandlerIsReportedToTheNextHandlerOnce) {
  auto downs = std::make_shared<std::vector<std::string>>();
  auto record = [downs](const std::string& m) { downs->push_back(m); };
  {
    auto rpc = connected();
    ASSERT_TRUE(agent.waitFor([&] { return agent.openConnections() == 1; }));
    agent.closeConnections();
    // The I/O thread has seen the end.
    ASSERT_TRUE(testing::waitUntil([&] { return !rpc->isOpen(); }));
    rpc->setOnDown(record);
    EXPECT_EQ(*downs, std::vector<std::string>{"the agent connection closed"});
    rpc->setOnDown(record);  // reported once only
    EXPECT_EQ(downs->size(), 1u);
  }
  {
    // An end that a newer connection has already replaced is not reported.
    downs->clear();
    auto rpc = connected();
    ASSERT_TRUE(agent.waitFor([&] { return agent.accepted() == 2 && agent.openConnections() == 1; }));
    agent.closeConnections();
    ASSERT_TRUE(testing::waitUntil([&] { return !rpc->isOpen(); }));
    ASSERT_TRUE(rpc->connect(agent.path()).has_value());
    rpc->setOnDown(record);
    EXPECT_TRUE(downs->empty());
    ASSERT_TRUE(agent.waitFor([&] { return agent.accepted() == 3 && agent.openConnections() == 1; }));
    agent.closeConnections();  // the end of the current one still is
    ASSERT_TRUE(testing::waitUntil([&] { return downs->size() == 1; }));
  }
}

TEST_F(RPCTest, EventsGoToTheHandlerAndAreDroppedWithoutOne) {
  auto rpc = connected();
  agent.reply("ping", Step::result("pong"));
  agent.publish("vm.changed", Json{{"status", "Running"}}, true);  // no handler yet: dropped
  EXPECT_TRUE(callAndWait(*rpc, "ping", Json::object(), 1e6).has_value());

  struct Events {
    std::mutex mu;
    std::vector<std::pair<std::string, std::optional<Json>>> list;
  };
  auto seen = std::make_shared<Events>();
  rpc->setOnEvent([seen](const std::string& name, const std::optional<Json>& payload) {
    std::lock_guard lk(seen->mu);
    seen->list.emplace_back(name, payload);
  });
  agent.publish("vm.changed", Json{{"status", "Running"}}, true);
  agent.publish("bare", std::nullopt, true);
  agent.writeRaw(R"({"jsonrpc":"2.0","event":5,"id":77})" "\n");  // "event" that is no text: a reply line
  agent.publish("mount.changed", Json::array(), true);
  ASSERT_TRUE(testing::waitUntil([&] {
    std::lock_guard lk(seen->mu);
    return seen->list.size() == 3;
  }));
  std::lock_guard lk(seen->mu);
  const auto& events = seen->list;
  EXPECT_EQ(events[0].first, "vm.changed");
  EXPECT_EQ(events[0].second, Json({{"status", "Running"}}));
  EXPECT_EQ(events[1].first, "bare");
  EXPECT_FALSE(events[1].second.has_value());
  EXPECT_EQ(events[2].first, "mount.changed");
  EXPECT_EQ(events[2].second, Json::array());
}

TEST_F(RPCTest, BadParamsFailAtOnceAndSendNothing) {
  auto rpc = connected();
  const std::vector<Json> bad = {
      Json{{"x", std::nan("")}},
      Json{{"x", Json::array({1.0, std::numeric_limits<double>::infinity()})}},
      Json{{"name", std::string("\xff\xfe")}},  // not UTF-8
      Json::array({1, 2}),                      // not a map
  };
  for (const auto& p : bad) {
    auto out = std::make_shared<Outcomes>();
    rpc->call("m", p, 30, out->slot(1));
    ASSERT_EQ(out->count(1), 1u);  // synchronously
    EXPECT_EQ(out->get(1), RPCResult(std::unexpected(RPCError{-32600, "bad params", {}})));
  }
  EXPECT_EQ(rpc->pendingCount(), 0u);
  EXPECT_EQ(clock->pendingTimeouts(), 0u);
  agent.reply("ping", Step::result(1));
  EXPECT_TRUE(callAndWait(*rpc, "ping", Json::object(), 1e6).has_value());
  EXPECT_EQ(agent.count("m"), 0u);
}

// A call made with no connection open (never opened, or ended by the agent)
// is never written: it fails within the call, known unsent, instead of
// waiting out its time for an answer that cannot come.
TEST_F(RPCTest, ACallWhileClosedFailsAtOnceAndSendsNothing) {
  for (const bool wasOpen : {false, true}) {
    SCOPED_TRACE(wasOpen ? "after the agent closed it" : "never opened");
    auto rpc = wasOpen ? connected() : RPC::make(clock);
    if (wasOpen) {
      ASSERT_TRUE(agent.waitFor([&] { return agent.openConnections() == 1; }));
      agent.closeConnections();
      ASSERT_TRUE(testing::waitUntil([&] { return !rpc->isOpen(); }));
    }
    auto out = std::make_shared<Outcomes>();
    rpc->call("mount.attach", Json{{"volume_id", 7}}, 300, out->slot(1));
    ASSERT_EQ(out->count(1), 1u);  // synchronously
    EXPECT_EQ(out->get(1),
              RPCResult(std::unexpected(RPCError{-32603, "the Vornvale agent is not connected; nothing was sent", {}})));
    EXPECT_FALSE(noAnswer(out->get(1).error()));
    EXPECT_EQ(rpc->pendingCount(), 0u);
    EXPECT_EQ(clock->pendingTimeouts(), 0u);
  }
  EXPECT_EQ(agent.count("mount.attach"), 0u);
}

TEST_F(RPCTest, ConnectFailures) {
  auto rpc = RPC::make(clock);
  const std::string missing = agent.path() + ".missing";
  auto r = rpc->connect(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (RPCError{-1, "the Vornvale agent is not running (" + missing + ")", {}}));
  EXPECT_EQ(rpc->generation(), 0u);
  EXPECT_FALSE(rpc->isOpen());

  // A failed connect leaves an open connection as it was.
  ASSERT_TRUE(rpc->connect(agent.path()).has_value());
  ASSERT_FALSE(rpc->connect(missing).has_value());
  EXPECT_EQ(rpc->generation(), 1u);
  agent.reply("ping", Step::result(1));
  EXPECT_TRUE(callAndWait(*rpc, "ping", Json::object(), 1e6).has_value());
}

// An agent that is up but does not accept (its backlog full) must not hold
// the caller, the app's main thread, inside connect: the connect fails as
// "not running" and the state retries.
TEST(RPCConnect, AFullBacklogFailsAtOnceInsteadOfBlocking) {
  testing::ensureApp();
  char tmpl[] = "/tmp/vrpc-backlog-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/agent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the backlog: non-blocking connects succeed until it is full.
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    queued.push_back(c);
  }
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";

  auto rpc = RPC::make();
  auto pending = std::async(std::launch::async, [&] { return rpc->connect(path); });
  if (pending.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "connect blocked on the full backlog";
    ::close(listener);  // wakes the blocked connect so that the test can end
    listener = -1;
  }
  auto r = pending.get();
  if (listener < 0) return;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (RPCError{-1, "the Vornvale agent is not running (" + path + ")", {}}));
  EXPECT_FALSE(rpc->isOpen());
  EXPECT_EQ(rpc->generation(), 0u);

  // Once the agent accepts again, a connect works and the socket reads and
  // writes normally (it is blocking again).
  for (int c : queued) {
    ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(c);
  }
  ASSERT_TRUE(rpc->connect(path).has_value());
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  auto out = std::make_shared<Outcomes>();
  rpc->call("ping", Json::object(), 30, out->slot(1));
  std::string line;
  char ch;
  while (::read(server, &ch, 1) == 1 && ch != '\n') line += ch;
  const Json req = Json::parse(line);
  const std::string reply = R"({"jsonrpc":"2.0","id":)" + req["id"].dump() + R"(,"result":"pong"})" + "\n";
  ASSERT_EQ(::write(server, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  ASSERT_TRUE(out->waitFor(1));
  EXPECT_EQ(out->get(1).value(), "pong");
  ::close(server);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// The agent passes on the service's failures in the command line's words,
// libcurl's text inside; the app shows sentences.
TEST(RPCMessages, TheServicesFailuresReadAsSentences) {
  struct Case {
    const char* agent;
    const char* shown;
  };
  const Case cases[] = {
      {R"(cannot reach http://127.0.0.1:36775: Get "http://127.0.0.1:36775/v1/volumes": Failed to connect to 127.0.0.1 port 36775 after 0 ms: Couldn't connect to server)",
       "Can't reach the service at 127.0.0.1:36775: connection refused"},
      {R"(cannot reach https://api.vornvale.io/base: Post "https://api.vornvale.io/base/v1/volumes": Could not resolve host: api.vornvale.io)",
       "Can't reach the service at api.vornvale.io: its name was not found"},
      {R"(cannot reach https://10.0.0.1: Get "https://10.0.0.1/v1/account": SSL certificate problem: self-signed certificate)",
       "Can't reach the service at 10.0.0.1: its certificate is not trusted"},
      {R"(cannot reach http://h:1: Get "http://h:1/v1/volumes": Empty reply from server)",
       "Can't reach the service at h:1: it closed the connection without answering"},
      {R"(cannot reach http://h:1: Get "http://h:1/v1/volumes": something new.)",
       "Can't reach the service at h:1: something new"},
      {"no answer from the control plane within 30s for GET /v1/volumes. Try again later.",
       "the service has not answered for 30 s"},
      {"no answer from the control plane within 1m5s for GET /v1/account. ", "the service has not answered for 65 s"},
      // Everything else as it came.
      {"volumes.list: no answer from the agent after 30 s", "volumes.list: no answer from the agent after 30 s"},
      {"not found: volume 7", "not found: volume 7"},
      {"cannot reach", "cannot reach"},
      {"no answer from the control plane within soon for GET /", "no answer from the control plane within soon for GET /"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(userMessage(c.agent), c.shown) << c.agent;
    EXPECT_EQ((RPCError{-32000, c.agent, 503}).description().toStdString(), c.shown);
  }
}

// A change the service answered and did not make is told per action, the
// service's words inside; only a REST error with a success status is one.
TEST(RPCMessages, ARefusalSaysWhatWasNotDoneAndThatNothingChanged) {
  EXPECT_TRUE(refusedByService(-32000, 200));
  EXPECT_TRUE(refusedByService(-32000, 204));
  for (auto [code, status] : {std::pair<std::int64_t, std::optional<std::int64_t>>{-32000, 409},
                              {-32000, 500}, {-32000, std::nullopt}, {-32002, 200}, {-32603, std::nullopt}})
    EXPECT_FALSE(refusedByService(code, status)) << code << " " << status.value_or(0);

  struct Case {
    const char* method;
    Json params;
    const char* volume;
    const char* target;
    const char* words;
    const char* shown;
  };
  const Case cases[] = {
      {"volumes.remove", {{"volume_id", 5}, {"name", "docs"}}, "docs", "docs",
       "docs has an export in progress; nothing was deleted",
       "docs was not deleted: docs has an export in progress; nothing was deleted; nothing was changed"},
      // Not listed (any more): by its id.
      {"volumes.remove", {{"volume_id", 5}}, "", "", "no", "volume 5 was not deleted: no; nothing was changed"},
      {"history.set", {{"volume_id", 5}, {"policy", "1,1,1,1,1,1"}}, "docs", "docs's policy",
       "policy refused: keep at most 90d",
       "the history policy of docs was not saved: policy refused: keep at most 90d; nothing was changed"},
      {"views.close", {{"volume_id", 5}, {"name", "tt-1"}}, "docs", "docs", "in use",
       "the view tt-1 of docs was not closed: in use; nothing was changed"},
      {"auth.tokens.revoke", {{"token_id", 7}}, "", "ci", "last token",
       "the token ci was not revoked: last token; nothing was changed"},
      {"auth.tokens.revoke", {{"token_id", 7}}, "", "", "last token",
       "the token 7 was not revoked: last token; nothing was changed"},
      {"admin.tokens.prune", Json::object(), "", "the revoked tokens", "later",
       "the revoked tokens were not pruned: later; nothing was changed"},
      {"admin.exports.ship", {{"job_id", 31}, {"tracking", "1Z"}}, "", "order #31", "",
       "order #31 was not marked shipped; nothing was changed"},
      {"volumes.create", {{"name", "new"}}, "", "", "quota", "new was not created: quota; nothing was changed"},
      {"auth.signout", Json::object(), "", "ada@example.com", "in use",
       "ada@example.com was not signed out of this Mac: in use; nothing was changed"},
      {"auth.signout", Json::object(), "", "", "in use", "the account was not signed out of this Mac: in use; nothing was changed"},
      // A call of no action's (the console's): what was chosen, else the call.
      {"volumes.deleted.purge", {{"volume_id", 9}}, "", "volumes.deleted.purge", "no",
       "volumes.deleted.purge was not carried out: no; nothing was changed"},
      {"volumes.deleted.purge", {{"volume_id", 9}}, "", "", "no",
       "volumes.deleted.purge was not carried out: no; nothing was changed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusedNotice(c.method, c.params, c.volume, c.target, c.words), c.shown) << c.method;
}

// A change whose request left before the agent was lost: its outcome is
// not known, and it is never told as "nothing was changed". Reads, other
// errors and calls outside the table are left as they are.
TEST(UserMessage, AChangeCutOffByTheAgentStoppingHasAnUnknownOutcome) {
  struct Case {
    const char* method;
    Json params;
    const char* volume;
    const char* target;
    const char* message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"volumes.create", {{"name", "golf"}}, "", "golf", "the agent connection closed",
       "The Vornvale agent stopped before the service answered; golf may have been created. The list will show it"},
      {"volumes.resize", {{"volume_id", 7}}, "docs", "docs", "the agent connection closed",
       "The Vornvale agent stopped before the service answered; docs may have been resized. The list will show it"},
      {"volumes.iscsi.set", {{"volume_id", 7}}, "docs", "docs", "the agent connection closed",
       "The Vornvale agent stopped before the service answered; the iSCSI settings of docs may have been changed. "
       "The list will show it"},
      // Not a change of the table, or another error: as it was.
      {"volumes.list", Json::object(), "", "", "the agent connection closed", ""},
      // Nobody answered in time: as unknown.
      {"volumes.remove", {{"volume_id", 7}}, "docs", "docs", "volumes.remove: no answer from the agent after 60 s",
       "The Vornvale agent did not answer within 60 s; docs may have been deleted. The list will show it"},
      {"volumes.create", {{"name", "golf"}}, "", "golf",
       "no answer from the control plane within 30s for POST /v1/volumes. The control plane may be busy",
       "The service did not answer within 30s; golf may have been created. The list will show it"},
      {"volumes.remove", {{"volume_id", 7}}, "docs", "docs", "conflict", ""},
  };
  for (const Case& c : cases) {
    const std::string got = unknownNotice(c.method, c.params, c.volume, c.target, c.message);
    EXPECT_EQ(got, c.shown) << c.method << ": " << c.message;
    EXPECT_EQ(unknownOutcome(got), !c.shown.empty());
  }
}

// Runs `calls` on a thread of its own, as the app's main thread would make
// them; true when they all returned within the patience of the tests. A
// caller stuck in a call is freed by `unblock` (ending the connection) so
// that the test can fail instead of hanging.
bool returnsWhileStuck(const std::function<void()>& calls, const std::function<void()>& unblock) {
  std::atomic<bool> finished = false;
  std::jthread caller([&] {
    calls();
    finished = true;
  });
  const bool ok = testing::waitUntil([&] { return finished.load(); });
  if (!ok) unblock();
  return ok;
}

// An agent that has stopped reading (busy, or itself waiting to write) must
// not hold the caller: calls only queue their lines, which go out once the
// agent reads again, whole and in order.
TEST(RPCQueue, CallsReturnAtOnceWhileTheAgentReadsNothing) {
  testing::ensureApp();
  char tmpl[] = "/tmp/vrpc-stall-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/agent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr = vorn::testsupport::unixAddress(path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto rpc = RPC::make();
  ASSERT_TRUE(rpc->connect(path).has_value());
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);

  // 64 calls of 64 KiB each: many times what the socket buffers hold.
  constexpr int kCalls = 64;
  const std::string pad(64 * 1024, 'x');
  auto out = std::make_shared<Outcomes>();
  const bool returned = returnsWhileStuck(
      [&] {
        for (int i = 1; i <= kCalls; ++i) rpc->call("volumes.status", Json{{"pad", pad}, {"n", i}}, 600, out->slot(i));
      },
      [&] { ::shutdown(server, SHUT_RDWR); });
  EXPECT_TRUE(returned) << "a call waited for the agent to read";

  if (returned) {
    // The agent reads again: every line arrives, in the order of the calls.
    std::string got;
    int lines = 0;
    char buf[65536];
    while (lines < kCalls) {
      ssize_t n = ::read(server, buf, sizeof buf);
      ASSERT_GT(n, 0);
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    for (int i = 1; i <= kCalls; ++i) {
      const std::size_t nl = got.find('\n', at);
      const Json req = Json::parse(got.substr(at, nl - at));
      EXPECT_EQ(req["id"], i);
      EXPECT_EQ(req["params"]["n"], i);
      at = nl + 1;
    }
    // And its answer still reaches the caller.
    const std::string reply = R"({"jsonrpc":"2.0","id":7,"result":"seven"})" "\n";
    ASSERT_EQ(::write(server, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    ASSERT_TRUE(out->waitFor(7));
    EXPECT_EQ(out->get(7).value(), "seven");
  }
  ::close(server);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// A volume list of 1,200 volumes answered while the caller keeps sending:
// the agent stops reading while it writes a long reply, so a caller that
// waited for the agent while the reader waited for the caller would stall
// both sides until the agent dropped the connection. Every call is answered
// on the one connection.
TEST_F(RPCTest, LargeRepliesWhileCallsAreSentNeedNoReconnect) {
  Json volumes = Json::array();
  for (int i = 1; i <= 1200; ++i)
    volumes.push_back({{"id", i}, {"name", std::string(60, 'W') + std::to_string(i)}, {"size_bytes", 1LL << 40},
                       {"presentation_type", "smb"}, {"created_at", "2026-09-20T08:00:00Z"}});
  agent.reply("volumes.list", Step::result(volumes));
  agent.reply("volumes.status", Step::result({{"appliance", {{"online", true}}}}));
  auto rpc = connected();
  auto downs = std::make_shared<std::atomic<int>>(0);
  rpc->setOnDown([downs](const std::string&) { ++*downs; });

  constexpr int kRounds = 40;
  const std::string pad(16 * 1024, 'p');
  auto out = std::make_shared<Outcomes>();
  const bool returned = returnsWhileStuck(
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          rpc->call("volumes.list", Json::object(), 1e6, out->slot(1));
          for (int j = 0; j < 20; ++j) rpc->call("volumes.status", Json{{"volume_id", j}, {"pad", pad}}, 1e6, out->slot(2));
        }
      },
      [&] { agent.closeConnections(); });
  EXPECT_TRUE(returned) << "a call waited for the agent";
  ASSERT_TRUE(out->waitFor(1, kRounds));
  ASSERT_TRUE(out->waitFor(2, kRounds * 20));
  EXPECT_EQ(out->successes(1), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(out->successes(2), static_cast<std::size_t>(kRounds * 20));
  const RPCResult first = out->get(1);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->size(), 1200u);
  EXPECT_EQ(agent.accepted(), 1);
  EXPECT_EQ(rpc->generation(), 1u);
  EXPECT_EQ(downs->load(), 0);
  EXPECT_TRUE(rpc->isOpen());
}

// A socket path of exactly `len` bytes in a fresh folder.
std::string pathOfLength(const std::string& dir, std::size_t len) {
  std::string p = dir + "/";
  p += std::string(len - p.size() - 5, 'a');
  p += ".sock";
  return p;
}

TEST(RPCPaths, A103BytePathConnectsAnd104IsTooLong) {
  testing::ensureApp();
  char tmpl[] = "/tmp/vrpc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string p103 = pathOfLength(dir, 103), p104 = pathOfLength(dir, 104);
  ASSERT_EQ(p103.size(), 103u);
  ASSERT_EQ(p104.size(), 104u);
  {
    FakeAgent agent(p103);
    ASSERT_EQ(agent.start(), "");
    agent.reply("ping", Step::result("pong"));
    auto rpc = RPC::make();
    ASSERT_TRUE(rpc->connect(p103).has_value());
    EXPECT_EQ(callAndWait(*rpc, "ping", Json::object(), 30).value(), "pong");
  }
  {
    FakeAgent agent(p104);  // Linux could serve it; the client refuses it before connecting
    ASSERT_EQ(agent.start(), "");
    auto rpc = RPC::make();
    auto r = rpc->connect(p104);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (RPCError{-1, "socket path too long", {}}));
    EXPECT_EQ(agent.accepted(), 0);
  }
  ::rmdir(dir.c_str());
}

// The app and the agent find the socket by one rule: a set but empty
// variable counts as unset, and the folders are joined cleanly.
TEST(RPCPaths, SocketPathIsTheSharedRule) {
  struct Env {
    std::optional<std::string> sock, xdg, tmp;
  };
  auto valueOf = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
  const std::string uid = std::to_string(::getuid());
  const std::vector<std::pair<Env, std::string>> cases = {
      {{"rel/agent.sock", "/run/x", "/t"}, "rel/agent.sock"},
      {{"", "/run/user/5", std::nullopt}, "/run/user/5/vornvale/agent.sock"},
      {{"", "", "/var/folders/x/T/"}, "/var/folders/x/T/vornvale-" + uid + "/vornvale/agent.sock"},
      {{std::nullopt, std::nullopt, std::nullopt}, "/tmp/vornvale-" + uid + "/vornvale/agent.sock"},
      {{std::nullopt, std::nullopt, ""}, "/tmp/vornvale-" + uid + "/vornvale/agent.sock"},
  };
  for (const auto& [env, want] : cases) {
    vorn::testsupport::ScopedEnv sock("VORN_AGENT_SOCKET", valueOf(env.sock)), xdg("XDG_RUNTIME_DIR", valueOf(env.xdg)),
        tmp("TMPDIR", valueOf(env.tmp));
    EXPECT_EQ(RPC::socketPath(), want);
    EXPECT_EQ(RPC::socketPath(), vorn::sys::SocketPath());
  }
}

// A socket served by another user is refused before any call goes out.
TEST(RPCPeer, ASocketOfAnotherUserIsRefused) {
  testing::ensureApp();
  if (::getuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  char tmpl[] = "/tmp/vrpc-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string sock = dir + "/agent.sock";
  const std::string prog = VORN_FAKE_AGENT;
  auto cmd = vorn::testsupport::commandAs(vorn::testsupport::kOtherUser, prog, {"--socket", sock});
  ASSERT_TRUE(cmd) << cmd.error().text();
  std::vector<std::string>& args = *cmd;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const bool up = testing::waitUntil([&] { return vorn::testsupport::listening(sock); });
  if (up) {
    auto rpc = RPC::make();
    auto r = rpc->connect(sock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (RPCError{-1, "the Vornvale agent socket belongs to another user (" + sock + ")", {}}));
    EXPECT_FALSE(rpc->isOpen());
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(sock.c_str());
  ::rmdir(dir.c_str());
  if (!up) GTEST_SKIP() << "the fake agent could not run as another user";
}

}  // namespace
}  // namespace vornvale
