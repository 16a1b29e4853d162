// The agent socket served in-process: framing, concurrency, events, the socket
// folder and file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cli/internal/sys/path.hpp"
#include "tests/agent_e2e/harness.hpp"
#include "tests/support/scoped.hpp"

namespace vorn::agenttest {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A unix socket file with nobody listening (what a killed agent leaves behind).
void makeStaleSocket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  ::close(s);
}

// The slow and blocking methods the tests need, registered in-process.
void addTestMethods(agent::Agent& a, Gates& gates) {
  a.registerLocal("test.wait", [&gates](const sys::Context&, const json& p) -> sys::Result<json> {
    std::string key = p.value("key", "");
    gates.wait(key);
    return json{{"key", key}};
  });
  // The same answered on the connection's own thread, as methods at hand are.
  a.registerLocal(
      "test.hold",
      [&gates](const sys::Context&, const json& p) -> sys::Result<json> {
        std::string key = p.value("key", "");
        gates.wait(key);
        return json{{"key", key}};
      },
      true);
  // A reply of `bytes` bytes of text.
  a.registerLocal("test.big", [](const sys::Context&, const json& p) -> sys::Result<json> {
    return json{{"blob", std::string(p.value("bytes", size_t{0}), 'x')}};
  });
  // What a call that changes something publishes: a large event (a long
  // volume list), then small ones (progress, the new state).
  a.registerLocal("test.announce", [&a](const sys::Context&, const json&) -> sys::Result<json> {
    a.Publish(agent::events::VolumesChanged, json{{"blob", std::string(512 * 1024, 'v')}});
    for (int i = 0; i < 3; ++i) a.Publish(agent::events::VMProgress, json{{"step", "stop"}, {"n", i}});
    a.Publish(agent::events::VMChanged, json{{"status", "Stopped"}});
    return json{{"announced", true}};
  });
}

// Lines of the log that contain `part`.
size_t countLog(ServedAgent& a, const std::string& part) {
  size_t n = 0;
  for (const auto& l : a.log().lines()) n += l.find(part) != std::string::npos;
  return n;
}

class Socket : public ::testing::Test {
 protected:
  void SetUp() override { path = dir / "run/vornvale/agent.sock"; }
  void TearDown() override { gates.openAll(); }

  TempDir dir;
  std::string path;
  Gates gates;
};

TEST_F(Socket, FolderAndSocketModesAndRemovalOnStop) {
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening());
  EXPECT_EQ(modeOf(dir / "run"), 0700u);
  EXPECT_EQ(modeOf(dir / "run/vornvale"), 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The line is logged just after the socket starts listening.
  EXPECT_TRUE(eventually([&] { return a.log().contains("listening on " + path); }));
  auto r = a.stop();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_FALSE(exists(path));
}

TEST_F(Socket, ExistingFolderKeepsItsModeAndStaleSocketIsReplaced) {
  std::filesystem::create_directories(dir / "run/vornvale");
  ::chmod((dir / "run").c_str(), 0755);
  ::chmod((dir / "run/vornvale").c_str(), 0700);
  makeStaleSocket(path);
  ASSERT_TRUE(exists(path));
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening()) << (a.log().lines().empty() ? "" : a.log().lines().back());
  EXPECT_EQ(modeOf(dir / "run"), 0755u);
  EXPECT_EQ(modeOf(path), 0600u);
  LineClient c(path);
  EXPECT_EQ(c.call("agent.version")["result"]["version"], agent::version());
}

TEST_F(Socket, RefusesAFolderThatIsNotPrivatelyOurs) {
  struct Case {
    std::string name;
    std::function<void(const std::string& folder)> make;
    std::string error;
  };
  std::vector<Case> cases = {
      {"open to others",
       [](const std::string& f) {
         std::filesystem::create_directories(f);
         ::chmod(f.c_str(), 0755);
       },
       "is open to group or others (mode 0755)"},
      {"open to group",
       [](const std::string& f) {
         std::filesystem::create_directories(f);
         ::chmod(f.c_str(), 0710);
       },
       "is open to group or others (mode 0710)"},
      {"a symbolic link",
       [this](const std::string& f) {
         std::filesystem::create_directories(dir / "elsewhere");
         ::chmod((dir / "elsewhere").c_str(), 0700);
         std::filesystem::create_directories(std::filesystem::path(f).parent_path());
         std::filesystem::create_directory_symlink(dir / "elsewhere", f);
       },
       "is a symbolic link"},
      {"not a folder",
       [](const std::string& f) {
         std::filesystem::create_directories(std::filesystem::path(f).parent_path());
         std::ofstream(f) << "x";
       },
       "is not a folder"},
  };
  if (runningAsRoot()) {
    cases.push_back({"another user's",
                     [](const std::string& f) {
                       std::filesystem::create_directories(f);
                       ::chmod(f.c_str(), 0700);
                       ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
                     },
                     "belongs to uid 65534"});
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = dir / ("case" + std::to_string(++n) + "/sock");
    c.make(folder);
    auto r = serveOnce(folder + "/agent.sock");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    EXPECT_FALSE(exists(folder + "/agent.sock"));
  }
}

TEST_F(Socket, RefusesToStartWhereALiveAgentAnswers) {
  ServedAgent first(path);
  ASSERT_TRUE(first.waitListening());
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  auto r = serveOnce(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "another agent is already serving " + path);
  // The first agent keeps its socket and still answers.
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  LineClient c(path);
  EXPECT_TRUE(c.call("agent.version").contains("result"));
}

TEST_F(Socket, MalformedLines) {
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening());
  LineClient c(path);
  ASSERT_TRUE(c.connected());
  const std::string ok = R"("method":"agent.version")";
  struct Case {
    std::string name;
    std::string text;            // sent as is
    std::vector<json> replies;   // each: {"code": n} or {"id": v} or {"noid": true}
  };
  std::vector<Case> cases = {
      {"blank", "\n", {}},
      {"spaces", "   \t  \n", {}},
      {"empty array", "[]\n", {{{"code", -32700}}}},
      {"null", "null\n", {{{"code", -32600}, {"noid", true}}}},
      {"params as an array", R"({"jsonrpc":"2.0","id":1,"method":"agent.version","params":[1]})"
                             "\n",
       {{{"code", -32700}, {"noid", true}}}},
      {"trailing garbage", R"({"jsonrpc":"2.0","id":2,)" + ok + "} x\n", {{{"code", -32700}, {"noid", true}}}},
      {"garbage after a NUL byte", R"({"jsonrpc":"2.0","id":2,)" + ok + "}" + std::string(1, '\0') + "x\n",
       {{{"code", -32700}, {"noid", true}}}},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":2,)" + ok + "}\n", {{{"code", -32700}, {"noid", true}}}},
      {"CRLF", R"({"jsonrpc":"2.0","id":3,)" + ok + "}\r\n", {{{"id", 3}}}},
      {"surrounding white space", "  \t" R"({"jsonrpc":"2.0","id":4,)" + ok + "}  \n", {{{"id", 4}}}},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\",\"method\":\"agent.version\"}\n",
       {{{"id", "a\xEF\xBF\xBD"}}}},
      {"wrong version", R"({"jsonrpc":"1.0","id":5,)" + ok + "}\n", {{{"code", -32600}, {"id", 5}}}},
      {"no method", R"({"jsonrpc":"2.0","id":6})" "\n", {{{"code", -32600}, {"id", 6}}}},
      {"no id", R"({"jsonrpc":"2.0",)" + ok + "}\n", {{{"noid", true}}}},
      {"null id", R"({"jsonrpc":"2.0","id":null,)" + ok + "}\n", {{{"noid", true}}}},
      {"pretty-printed", "{\n  \"jsonrpc\": \"2.0\",\n\n  \"method\": \"agent.version\"\n}\n",
       {{{"code", -32700}}, {{"code", -32700}}, {{"code", -32700}}, {{"code", -32700}}}},
  };
  int sentinel = 1000;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ++sentinel;
    c.send(cs.text);
    c.sendLine(requestLine("agent.version", json::object(), sentinel));
    std::vector<json> got;
    bool sawSentinel = false;
    while (!sawSentinel || got.size() < cs.replies.size()) {
      auto j = c.readJSON();
      ASSERT_TRUE(j) << "connection ended";
      if (j->value("id", json()) == sentinel) {
        sawSentinel = true;
        continue;
      }
      got.push_back(*j);
    }
    ASSERT_EQ(got.size(), cs.replies.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const json& want = cs.replies[i];
      const json& r = got[i];
      EXPECT_EQ(r["jsonrpc"], "2.0");
      if (want.contains("code")) {
        EXPECT_EQ(r["error"]["code"], want["code"]) << r.dump();
        EXPECT_FALSE(r.contains("result"));
        if (want["code"] == -32700) {
          EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("not JSON: "));
        }
        if (want["code"] == -32600) {
          EXPECT_EQ(r["error"]["message"], "jsonrpc 2.0 with a method, please");
        }
      } else {
        EXPECT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["result"]["version"], agent::version());
      }
      if (want.contains("id")) {
        EXPECT_EQ(r["id"], want["id"]) << r.dump();
      }
      if (want.contains("noid")) {
        EXPECT_FALSE(r.contains("id")) << r.dump();
      }
    }
  }
  // The connection is still open after all of that.
  EXPECT_EQ(c.call("agent.version", json::object(), 7)["id"], 7);
}

TEST_F(Socket, LineLengthLimit) {
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening());
  const size_t limit = 8u << 20;  // 8 MiB, line feed included
  {
    // The longest line there is room for: answered.
    std::string req = requestLine("agent.version", json::object(), "big");
    std::string line = req + std::string(limit - 1 - req.size(), ' ') + "\n";
    ASSERT_EQ(line.size(), limit);
    LineClient c(path);
    c.send(line);
    auto j = c.readJSON();
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["id"], "big");
  }
  {
    // 8 MiB + 1 bytes before the line feed: the connection ends without a reply.
    LineClient c(path);
    std::string req = requestLine("agent.version", json::object(), "too big");
    c.send(req + std::string(limit + 1 - req.size(), ' '));
    c.send("\n");
    EXPECT_FALSE(c.readLine().has_value());
  }
  // The agent goes on serving.
  LineClient c(path);
  EXPECT_EQ(c.call("agent.version")["id"], 1);
}

// The connection answers some requests from a reader and a reply of its own;
// the bytes must be those of the dispatcher's reply, encoded.
TEST_F(Socket, RepliesAreTheLinesTheDispatcherEncodes) {
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening());
  LineClient c(path);
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})",
      R"({ "method" : "agent.version" , "id" : -42 , "jsonrpc" : "2.0" , "params" : { "x" : 1 } })",
      R"({"jsonrpc":"2.0","id":123456789012345678,"method":"agent.version"})",
      R"({"jsonrpc":"2.0","id":"plain","method":"agent.version"})",
      R"({"jsonrpc":"2.0","id":"a\"b\u00e9","method":"agent.version"})",
      R"({"jsonrpc":"2.0","id":1.5,"method":"agent.version"})",
      R"({"jsonrpc":"2.0","id":-0,"method":"agent.version"})",
      R"({"jsonrpc":"2.0","id":[1,{"a":null}],"method":"agent.version"})",
      R"({"jsonrpc":"2.0","method":"agent.version"})",
      R"({"jsonrpc":"2.0","id":null,"method":"agent.version"})",
      R"({"jsonrpc":"2.0","id":2,"method":"methods.list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"no.such.method"})",
      R"({"jsonrpc":"1.0","id":4,"method":"agent.version"})",
      R"({"jsonrpc":"2.0","id":5})",
      R"({"jsonrpc":"2.0","id":6,"method":"agent.version","params":[1]})",
      R"([1,2])",
  };
  auto checkAll = [&] {
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      c.sendLine(line);
      auto got = c.readLine();
      ASSERT_TRUE(got);
      agent::Response want;
      if (auto req = agent::decodeRequest(line))
        want = a.agent().Handle(sys::Context{}, nullptr, *req);
      else
        want.Error = req.error();
      EXPECT_EQ(*got, agent::encodeResponse(want));
    }
  };
  checkAll();
  // The answer follows the version text and the socket path when they change.
  const std::string before = agent::version();
  agent::setVersion("9.9.9-changed");
  {
    testsupport::ScopedEnv socket("VORN_AGENT_SOCKET", "/elsewhere/agent.sock");
    checkAll();
  }
  agent::setVersion(before);
  checkAll();
}

TEST_F(Socket, SixteenRequestsAtOnceAndRepliesOutOfOrder) {
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  LineClient c(path);
  std::string batch;
  for (int i = 0; i < 17; ++i) batch += requestLine("test.wait", {{"key", std::to_string(i)}}, i) + "\n";
  c.send(batch);
  ASSERT_TRUE(gates.waitStarted(16));
  // The seventeenth stays unread while sixteen run. (A pause can only let a
  // wrong agent through, never fail a right one.)
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gates.started(), 16u);

  // Finishing one frees a slot: its reply comes back and the seventeenth starts.
  gates.open("5");
  auto r = c.readJSON();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 5);
  EXPECT_EQ((*r)["result"]["key"], "5");
  ASSERT_TRUE(gates.waitStarted(17));

  // Replies follow the order in which requests finish, not the order sent.
  for (int i = 16; i >= 0; --i) {
    if (i == 5) continue;
    gates.open(std::to_string(i));
    auto j = c.readJSON();
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["id"], i);
  }
}

// Every descriptor in use (idle connections piling up): each new client is
// answered at once that the agent is full, the condition is logged once a
// second at most, and the agent serves again once descriptors are free.
TEST_F(Socket, ANewClientIsAnsweredWhenDescriptorsRunOut) {
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening());
  LineClient first(path);
  ASSERT_TRUE(first.call("agent.version").contains("result"));
  // A small limit for the while, so that filling it is quick.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit small = was;
  small.rlim_cur = std::min<rlim_t>(was.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> fills;
  // Every descriptor taken but one, for the next client; the agent has none
  // to accept it with. (The agent shares this process's descriptors and
  // takes its reserve back on its own time after each refusal: a client
  // served meanwhile by a descriptor it had not taken back yet is asked
  // again once it has, with the table full once more.)
  auto fill = [&] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fills.push_back(fd);
    if (fills.empty()) return;
    ::close(fills.back());
    fills.pop_back();
  };
  fill();
  ASSERT_FALSE(fills.empty());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::optional<std::string>> answers;
  for (int tries = 0; answers.size() < 5 && tries < 50; ++tries) {
    LineClient late(path);
    if (!late.connected()) continue;
    // The agent answers without reading and closes: the request may meet
    // a closed connection, the answer is there to read all the same.
    try {
      late.sendLine(requestLine("agent.version"));
    } catch (const std::exception&) {
    }
    std::optional<std::string> line = late.readLine();
    if (line && json::parse(*line, nullptr, false).contains("result")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      fill();
      continue;
    }
    answers.push_back(std::move(line));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fills) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);

  ASSERT_EQ(answers.size(), 5u);
  for (const auto& line : answers) {
    ASSERT_TRUE(line) << "a client got no answer";
    auto j = json::parse(*line);
    EXPECT_EQ(j["error"]["code"], -32603) << *line;
    EXPECT_NE(j["error"]["message"].get<std::string>().find("too many connections"), std::string::npos) << *line;
  }
  EXPECT_GE(countLog(a, "accept: "), 1u);
  EXPECT_LE(countLog(a, "accept: "), 1u + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  // Descriptors free again: served as before, the first connection too.
  LineClient again(path);
  EXPECT_TRUE(again.call("agent.version").contains("result"));
  EXPECT_TRUE(first.call("agent.version", json::object(), 2).contains("result"));
}

TEST_F(Socket, FastRequestsPassSlowOnes) {
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  LineClient c(path);
  c.sendLine(requestLine("test.wait", {{"key", "slow"}}, "slow"));
  ASSERT_TRUE(gates.waitStarted(1));
  EXPECT_EQ(c.call("agent.version", json::object(), "fast")["id"], "fast");
  gates.open("slow");
  auto j = c.readJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["id"], "slow");
}

TEST_F(Socket, AnswersAtHandPassEverySlotHeldByAHungCall) {
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  LineClient c(path);
  // Sixteen calls that hang hold every slot, and four more wait for one.
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += requestLine("test.wait", {{"key", std::to_string(i)}}, i) + "\n";
  c.send(batch);
  ASSERT_TRUE(gates.waitStarted(16));

  // What the agent has at hand is answered all the same, in order.
  const std::vector<std::pair<std::string, std::string>> quick = {
      {"agent.version", "result"}, {"methods.list", "result"},   {"auth.status", "result"},
      {"events.subscribe", "result"}, {"no.such.method", "error"}, {"volumes.list", "error"}};
  for (size_t i = 0; i < quick.size(); ++i) c.sendLine(requestLine(quick[i].first, json::object(), "quick" + std::to_string(i)));
  for (size_t i = 0; i < quick.size(); ++i) {
    auto j = c.readJSON();
    ASSERT_TRUE(j) << quick[i].first;
    EXPECT_EQ((*j)["id"], "quick" + std::to_string(i));
    EXPECT_TRUE(j->contains(quick[i].second)) << j->dump();
  }
  EXPECT_EQ(gates.started(), 16u);

  // As the hung ones end, the waiting ones run; every call gets its reply.
  gates.openAll();
  std::set<int> ids;
  for (int i = 0; i < 20; ++i) {
    auto j = c.readJSON();
    ASSERT_TRUE(j);
    ids.insert((*j)["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(gates.started(), 20u);
}

TEST_F(Socket, TwoSubscribersGetEveryEvent) {
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening());
  LineClient one(path), two(path), none(path);
  EXPECT_EQ(one.call("events.subscribe")["result"], json({{"subscribed", true}}));
  EXPECT_EQ(one.call("events.subscribe")["result"], json({{"subscribed", true}}));  // twice is harmless
  EXPECT_EQ(two.call("events.subscribe")["result"], json({{"subscribed", true}}));
  EXPECT_EQ(a.agent().subscriberCount(), 2u);

  json payload = {{"name", "vorn"}, {"status", "Running"}, {"size", 1000000.0}};
  a.agent().Publish(agent::events::VMChanged, payload);
  const std::string want = R"({"jsonrpc":"2.0","result":{"name":"vorn","size":1000000,"status":"Running"},"event":"vm.changed"})";
  EXPECT_EQ(one.readLine(), want);
  EXPECT_EQ(two.readLine(), want);

  // Exactly once each: the next line is the reply to a fresh call.
  EXPECT_EQ(one.call("agent.version", json::object(), "after")["id"], "after");
  EXPECT_EQ(two.call("agent.version", json::object(), "after")["id"], "after");
  // A connection that never subscribed gets nothing but its reply.
  EXPECT_EQ(none.call("agent.version", json::object(), "plain")["id"], "plain");

  // A closed connection stops getting events.
  two.close();
  ASSERT_TRUE(eventually([&] { return a.agent().subscriberCount() == 1; }));
  a.agent().Publish(agent::events::MountChanged, json::array());
  EXPECT_EQ(one.readLine(), R"({"jsonrpc":"2.0","result":[],"event":"mount.changed"})");
}

TEST_F(Socket, ConnectionsThatEndWhileSubscribingLeaveTheSet) {
  // A subscription made while its connection is ending must not outlive it:
  // the set would keep the closed connection (and its descriptor) until some
  // event happened to fail on it.
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening());
  const std::string subscribe = requestLine("events.subscribe") + "\n";
  for (int i = 0; i < 3000; ++i) {
    LineClient c(path);
    ASSERT_TRUE(c.connected());
    c.send(subscribe);
    c.close();
  }
  ASSERT_TRUE(eventually([&] { return a.agent().liveThreads() == 0; }));
  EXPECT_EQ(a.agent().subscriberCount(), 0u);
}

TEST_F(Socket, ASubscriberThatStopsReadingIsDropped) {
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening());
  LineClient stalled(path), reader(path);
  ASSERT_TRUE(stalled.call("events.subscribe").contains("result"));
  ASSERT_TRUE(reader.call("events.subscribe").contains("result"));

  // The reader drains its events on a thread of its own.
  std::atomic<int> received{0};
  std::thread drain([&] {
    while (auto line = reader.readLine()) {
      if (line->find("\"event\":\"volumes.changed\"") != std::string::npos) ++received;
      if (line->find("\"event\":\"auth.changed\"") != std::string::npos) break;
    }
  });
  // Far more than the socket buffers hold: the stalled one must be cut off.
  // The events go no faster than the reader takes them, so only the stalled
  // one falls behind.
  json big = {{"blob", std::string(256 * 1024, 'x')}};
  int sent = 0;
  for (; sent < 400 && a.agent().subscriberCount() == 2; ++sent) {
    ASSERT_TRUE(eventually([&] { return received.load() >= sent - 4; }));
    a.agent().Publish(agent::events::VolumesChanged, big);
  }
  EXPECT_EQ(a.agent().subscriberCount(), 1u);
  EXPECT_LT(sent, 400);
  a.agent().Publish(agent::events::AuthChanged, json{{"signed_in", false}});
  drain.join();
  EXPECT_EQ(received.load(), sent);
  // The stalled connection was closed by the agent: after what was buffered, the stream ends.
  while (stalled.readLine(10s)) {
  }
  EXPECT_TRUE(a.serving());
  EXPECT_TRUE(a.log().contains("closed a connection that fell more than 32 MiB behind in reading"))
      << ::testing::PrintToString(a.log().lines());
}

TEST_F(Socket, PublishingNeverWaitsForSubscribersThatStoppedReading) {
  // Six subscribers that never read again, one that does, and a call that
  // publishes more than their sockets hold. Its reply comes at once: no
  // publish waits for a stalled subscriber to be cut off. Each of those is
  // cut off by its own writer when it made no progress for 5 s.
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  constexpr size_t kStalled = 6;
  std::vector<std::unique_ptr<LineClient>> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<LineClient>(path));
    ASSERT_TRUE(stalled.back()->call("events.subscribe").contains("result"));
  }
  LineClient reader(path), caller(path);
  ASSERT_TRUE(reader.call("events.subscribe").contains("result"));
  ASSERT_EQ(a.agent().subscriberCount(), kStalled + 1);
  std::vector<std::string> events;
  std::thread drain([&] {
    while (auto line = reader.readLine()) {
      auto j = json::parse(*line, nullptr, false);
      events.push_back(j.value("event", ""));
      if (events.back() == agent::events::VMChanged) break;
    }
  });

  json reply = caller.call("test.announce");
  // Read before anything else: nobody was cut off while the call ran.
  const size_t subscribedAtReply = a.agent().subscriberCount();
  EXPECT_EQ(reply["result"], json({{"announced", true}})) << reply;
  EXPECT_EQ(subscribedAtReply, kStalled + 1) << "the call waited for stalled subscribers to be cut off";
  drain.join();
  EXPECT_EQ(events, (std::vector<std::string>{"volumes.changed", "vm.progress", "vm.progress", "vm.progress",
                                              "vm.changed"}));

  // The stalled ones are cut off, each said in the log, and their streams end.
  EXPECT_TRUE(eventually([&] { return a.agent().subscriberCount() == 1; }));
  EXPECT_TRUE(eventually([&] { return countLog(a, "closed a connection that stopped reading for 5 s") == kStalled; }))
      << ::testing::PrintToString(a.log().lines());
  for (auto& c : stalled) {
    while (c->readLine(10s)) {
    }
  }
  EXPECT_EQ(reader.call("agent.version", json::object(), "still")["id"], "still");
}

TEST_F(Socket, ASlowButSteadyReaderGetsItsReplyWhole) {
  // 3 MiB read 128 KiB at a time, a quarter of a second apart: about six
  // seconds in all, and never five without progress.
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  LineClient c(path);
  constexpr size_t kBytes = 3u << 20;
  c.sendLine(requestLine("test.big", {{"bytes", kBytes}}, 7));
  std::string got;
  std::vector<char> chunk(128 * 1024);
  while (got.empty() || got.back() != '\n') {
    std::this_thread::sleep_for(250ms);
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) break;
    ssize_t n = ::recv(c.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      ADD_FAILURE() << "recv: " << n << " " << std::strerror(errno);
      break;
    }
    got.append(chunk.data(), static_cast<size_t>(n));
  }
  ASSERT_TRUE(!got.empty() && got.back() == '\n') << "the reply was cut after " << got.size() << " bytes";
  auto j = json::parse(got, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["result"]["blob"].get<std::string>().size(), kBytes);
  EXPECT_FALSE(a.log().contains("stopped reading")) << ::testing::PrintToString(a.log().lines());
  EXPECT_EQ(c.call("agent.version", json::object(), "after")["id"], "after");
}

TEST_F(Socket, AReaderTakingALittleAtATimeIsNoStalledReader) {
  // 1 KiB every half second: never a pause of kWriteTimeout, though the
  // socket's buffer stays full for far longer than that.
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  LineClient c(path);
  constexpr size_t kBytes = 4u << 20;
  c.sendLine(requestLine("test.big", {{"bytes", kBytes}}, 8));
  std::string got;
  char chunk[65536];
  auto readSome = [&](size_t most) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
    ssize_t n = ::recv(c.fd(), chunk, most, 0);
    if (n > 0) got.append(chunk, static_cast<size_t>(n));
    return n > 0;
  };
  const auto slowFor = 3 * agent::Subscriber::kWriteTimeout;
  for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < slowFor;) {
    ASSERT_TRUE(readSome(1024)) << "the reply was cut after " << got.size() << " bytes";
    std::this_thread::sleep_for(500ms);
  }
  while (got.empty() || got.back() != '\n')
    ASSERT_TRUE(readSome(sizeof chunk)) << "the reply was cut after " << got.size() << " bytes";
  auto j = json::parse(got, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["result"]["blob"].get<std::string>().size(), kBytes);
  EXPECT_FALSE(a.log().contains("stopped reading")) << ::testing::PrintToString(a.log().lines());
}

TEST_F(Socket, TheSharedTemporaryFallbackFolderMustBeOursToo) {
  // Another user (here: the same folder, left open) made <tmp>/vornvale-<uid>
  // before the agent first ran.
  const std::string tmp = dir / "tmp";
  const std::string top = tmp + "/vornvale-" + std::to_string(::getuid());
  std::filesystem::create_directories(top);
  ::chmod(top.c_str(), 0777);
  testsupport::ScopedEnv noSocket("VORN_AGENT_SOCKET", nullptr), noRuntime("XDG_RUNTIME_DIR", nullptr),
      tmpdir("TMPDIR", tmp.c_str());
  ASSERT_EQ(sys::SocketPath(), top + "/vornvale/agent.sock");
  auto r = serveOnce(sys::SocketPath());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("socket folder " + top + " is open to group or others (mode 0777)"),
            std::string::npos)
      << r.error().text();
  // Private and ours, it serves.
  ::chmod(top.c_str(), 0700);
  ServedAgent a(sys::SocketPath());
  EXPECT_TRUE(a.waitListening());
}

TEST_F(Socket, ClientLeavingMidRequest) {
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  {
    LineClient gone(path);
    gone.sendLine(requestLine("test.wait", {{"key", "old"}}, "old"));
    ASSERT_TRUE(gates.waitStarted(1));
    gone.close();
  }
  // A newer connection while the old request still runs, then the old request ends.
  LineClient fresh(path);
  EXPECT_EQ(fresh.call("agent.version", json::object(), "new1")["id"], "new1");
  size_t before = a.agent().liveThreads();
  gates.open("old");
  ASSERT_TRUE(eventually([&] { return a.agent().liveThreads() < before; }));
  // Only its own replies reach the new connection.
  fresh.sendLine(requestLine("agent.version", json::object(), "new2"));
  auto j = fresh.readJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["id"], "new2");
  EXPECT_TRUE(a.serving());
}

TEST_F(Socket, HalfClosedPeerGetsNoReplyButFinalLineIsRead) {
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  LineClient c(path);
  // A last line without a line feed is still dispatched.
  c.send(requestLine("test.wait", {{"key", "last"}}, "last"));
  c.shutdownWrite();
  ASSERT_TRUE(gates.waitStarted(1));
  gates.open("last");
  EXPECT_FALSE(c.readLine().has_value());
}

TEST_F(Socket, HalfClosedPeerGetsNoReplyToAQuickRequest) {
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  LineClient c(path);
  // The connection's thread is held by a method at hand while the peer sends
  // a quick request and shuts down its sending side behind it.
  c.sendLine(requestLine("test.hold", {{"key", "held"}}, "held"));
  ASSERT_TRUE(gates.waitStarted(1));
  c.sendLine(requestLine("agent.version", json::object(), "quick"));
  c.shutdownWrite();
  gates.open("held");
  // The held request came long before: its reply goes out. The quick one was
  // followed by the end of input, so the connection closes without its reply.
  auto held = c.readJSON();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["id"], "held");
  auto more = c.readLine();
  EXPECT_FALSE(more.has_value()) << *more;
}

TEST_F(Socket, StopEndsOpenConnections) {
  ServedAgent a(path, [&](agent::Agent& ag) { addTestMethods(ag, gates); });
  ASSERT_TRUE(a.waitListening());
  LineClient idle(path), busy(path);
  busy.sendLine(requestLine("test.wait", {{"key", "x"}}, 1));
  ASSERT_TRUE(gates.waitStarted(1));
  auto r = a.stop();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(idle.readLine().has_value());
  EXPECT_FALSE(busy.readLine().has_value());  // no reply after the stop
  gates.openAll();
}

TEST_F(Socket, RefusesPeersOfAnotherUser) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to connect as another user";
  ServedAgent a(path);
  ASSERT_TRUE(a.waitListening());
  // Let the other user reach the socket at all, so that only the peer check stands.
  for (auto p : {dir.path(), dir / "run", dir / "run/vornvale"}) ::chmod(p.c_str(), 0711);
  ::chmod(path.c_str(), 0666);
  std::string reply = callAsUser(kNobody, path, requestLine("agent.version"));
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(a.log().contains("refused a connection from uid 65534"));
  // Our own user is served.
  EXPECT_NE(callAsUser(::geteuid(), path, requestLine("agent.version")).find("\"result\""), std::string::npos);
}

}  // namespace
}  // namespace vorn::agenttest
