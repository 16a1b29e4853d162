// The agent client and the application state against the real vorn-agent.
//
// The agent refuses to run as root, and the client refuses a socket served by
// another user; so under root this test process first becomes the unprivileged
// user and runs the agent as that user too, from where that user can reach it
// (the build folder may lie where it cannot enter).
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <set>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/text/json.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/socket.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/testing/CallAndWait.hpp"
#include "desktop/macos/testing/TestApp.hpp"
#include "desktop/macos/volumes/Console.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

extern char** environ;

namespace vornvale {
namespace {

using testing::callAndWait;
using testing::waitUntil;
using namespace std::chrono_literals;

// Becomes the unprivileged user once when running as root. Empty on success.
std::string becomeUnprivileged() {
  if (::geteuid() != 0) return {};
  if (!vorn::testsupport::becomeUser(vorn::testsupport::kOtherUser))
    return std::string("cannot become uid ") + std::to_string(vorn::testsupport::kOtherUser) + ": " + std::strerror(errno);
  return {};
}

class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    // Before leaving root: as that user, the built program may lie out of reach.
    auto reachable = vorn::testsupport::reachableBy(::geteuid() == 0 ? vorn::testsupport::kOtherUser : ::geteuid(),
                                                    VORN_AGENT_BIN);
    ASSERT_TRUE(reachable) << reachable.error().text();
    program = *reachable;
    if (auto why = becomeUnprivileged(); !why.empty()) GTEST_SKIP() << "cannot leave root: " << why;
    ASSERT_EQ(::access(program.c_str(), X_OK), 0) << "vorn-agent is not executable by uid " << ::getuid();
    char tmpl[] = "/tmp/vornvale-agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    sock = dir + "/run/agent.sock";
  }

  void TearDown() override {
    stopAgent();
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!std::system(cmd.c_str());
    }
  }

  // Starts vorn-agent with a private home, configuration and socket, and
  // waits for its socket. False (with its log) when it did not come up.
  bool startAgent() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      static const char* drop[] = {"VORN_", "VORNVALE_", "HOME=", "XDG_", "TMPDIR="};
      bool skip = false;
      for (const char* d : drop) skip = skip || kv.rfind(d, 0) == 0;
      if (!skip) env.push_back(kv);
    }
    env.push_back("VORN_AGENT_SOCKET=" + sock);
    env.push_back("HOME=" + dir + "/home");
    env.push_back("VORNVALE_CONFIG_DIR=" + dir + "/agent");
    env.push_back("VORN_CONFIG_DIR=" + dir + "/vorn");
    env.push_back("VORN_API_BASE=http://127.0.0.1:9");
    env.push_back("VORNVALE_LIMACTL=/bin/false");
    env.push_back("TMPDIR=" + dir);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};

    const std::string log = dir + "/agent.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid = -1;
      return false;
    }
    bool exited = false;
    const bool up = waitUntil([&] {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        pid = -1;
        return true;
      }
      return vorn::testsupport::listening(sock);
    });
    if (!up || exited) {
      std::string text;
      if (FILE* f = std::fopen(log.c_str(), "r")) {
        char buf[4096];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        std::fclose(f);
      }
      ADD_FAILURE() << "vorn-agent did not come up; its log:\n" << text;
      return false;
    }
    return true;
  }

  void stopAgent() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  std::string program, dir, sock;
  pid_t pid = -1;
};

TEST_F(RealAgent, VersionAndMethodListAnswerThroughRPC) {
  ASSERT_TRUE(startAgent());
  auto rpc = RPC::make();
  auto c = rpc->connect(sock);
  ASSERT_TRUE(c.has_value()) << c.error().message;

  auto v = callAndWait(*rpc, "agent.version", Json::object(), 10);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  ASSERT_TRUE(v->is_object());
  EXPECT_FALSE(str(*v, "version").isEmpty());
  EXPECT_EQ(str(*v, "socket").toStdString(), sock);

  auto m = callAndWait(*rpc, "methods.list", Json::object(), 10);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  ASSERT_TRUE(m->is_array());
  std::set<std::string> names;
  for (const Json& e : *m) names.insert(strUtf8(vorn::text::findMember(e, "name")));
  for (const char* want : {"agent.version", "methods.list", "events.subscribe", "auth.status", "volumes.list"})
    EXPECT_TRUE(names.count(want)) << want;

  // The advanced console offers a customer none of the operator routes and
  // none of the agent's own methods; an operator gets the operator routes.
  std::size_t adminRoutes = 0;
  for (const Json& e : *m)
    adminRoutes += vorn::text::flag(e, "admin", vorn::text::Spellings::Numbers).value_or(false) ? 1 : 0;
  ASSERT_GT(adminRoutes, 0u);
  const JsonList offered = consoleMethods(*m, Json{{"is_admin", false}});
  EXPECT_FALSE(offered.empty());
  for (const Json& e : offered) {
    EXPECT_FALSE(vorn::text::flag(e, "admin", vorn::text::Spellings::Numbers).value_or(false)) << e.dump();
    EXPECT_FALSE(vorn::text::flag(e, "local", vorn::text::Spellings::Numbers).value_or(false)) << e.dump();
    EXPECT_FALSE(str(e, "http").isEmpty()) << e.dump();
  }
  EXPECT_EQ(consoleMethods(*m, Json{{"is_admin", true}}).size(), offered.size() + adminRoutes);

  // An error reply of the agent reaches the caller with its code and text.
  auto bad = callAndWait(*rpc, "no.such.method", Json::object(), 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, -32601);
  EXPECT_EQ(bad.error().message, "unknown method no.such.method");
}

TEST_F(RealAgent, StoppingShowsTheConnectionClosedAndRestartingReconnects) {
  ASSERT_TRUE(startAgent());
  AppState st(AppState::Options{nullptr, [this] { return sock; }});
  st.connect();
  ASSERT_TRUE(st.connected()) << st.agentError().value_or("").toStdString();
  // The first refresh: the agent's version, and signed out on a fresh agent.
  ASSERT_TRUE(waitUntil([&] { return !st.agentVersion().isEmpty() && StateAccess::pendingCalls(st) == 0; }));
  EXPECT_FALSE(st.signedIn());

  stopAgent();
  ASSERT_TRUE(waitUntil([&] { return !st.connected(); }));
  EXPECT_EQ(st.agentError(), QStringLiteral("the agent connection closed"));

  ASSERT_TRUE(startAgent());
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return st.connected(); }, 30s));
  const auto took = std::chrono::steady_clock::now() - restarted;
  EXPECT_FALSE(st.agentError().has_value());
  // Retries run every 2 s; report how long this one took.
  std::printf("reconnected %.1f s after the agent came back\n",
              std::chrono::duration<double>(took).count());
  auto v = callAndWait(st.rpc(), "agent.version", Json::object(), 10);
  EXPECT_TRUE(v.has_value());
}

}  // namespace
}  // namespace vornvale
