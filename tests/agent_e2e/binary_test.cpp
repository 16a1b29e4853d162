// The vorn-agent program as launchd runs it: as the user (never root), on a
// real socket, ended by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/agent_e2e/harness.hpp"

namespace vorn::agenttest {
namespace {

struct FileInfo {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  ino_t ino = 0;
  bool socket = false;
};

FileInfo info(const std::string& path) {
  struct stat st {};
  FileInfo f;
  if (::lstat(path.c_str(), &st) != 0) return f;
  return {true, static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_ino, S_ISSOCK(st.st_mode)};
}

uid_t agentUid() { return runningAsRoot() ? kNobody : ::geteuid(); }

// A request as the agent's own user would send it.
std::string callAgent(const std::string& socket, const std::string& line) {
  if (runningAsRoot()) return callAsUser(kNobody, socket, line);
  LineClient c(socket);
  c.sendLine(line);
  return c.readLine().value_or("");
}

bool waitForLog(AgentProcess& p, const std::string& text) {
  return eventually([&] { return p.err().find(text) != std::string::npos || !p.running(); }, 10ms) &&
         p.err().find(text) != std::string::npos;
}

TEST(AgentProgram, ServesUntilTerminatedAndRemovesItsSocket) {
  AgentHome home;
  const std::string sock = home.socketPath();
  AgentProcess p(home, {});
  ASSERT_TRUE(waitForLog(p, "listening on " + sock)) << p.err();

  auto folder = info(home.path("run"));
  EXPECT_EQ(folder.mode, 0700u);
  EXPECT_EQ(folder.uid, agentUid());
  auto s = info(sock);
  EXPECT_TRUE(s.socket);
  EXPECT_EQ(s.mode, 0600u);
  EXPECT_EQ(s.uid, agentUid());

  // Every log line: prefix, date and time, message.
  std::regex logLine(R"(^vorn-agent: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::istringstream lines(p.err());
  bool listening = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, logLine)) << line;
    listening |= m[1] == "listening on " + sock;
  }
  EXPECT_TRUE(listening) << p.err();

  std::string reply = callAgent(sock, requestLine("agent.version", json::object(), 1));
  json j = json::parse(reply);
  EXPECT_EQ(j["id"], 1);
  EXPECT_EQ(j["result"]["socket"], sock);
  EXPECT_EQ(j["result"]["version"], VORN_BUILD_VERSION);  // the build's, as vorn and Vornvale report

  p.signal(SIGTERM);
  Exit e = p.wait();
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_FALSE(info(sock).exists);
}

TEST(AgentProgram, InterruptAlsoEndsItCleanly) {
  AgentHome home;
  AgentProcess p(home, {});
  ASSERT_TRUE(waitForLog(p, "listening on")) << p.err();
  p.signal(SIGINT);
  Exit e = p.wait();
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_FALSE(info(home.socketPath()).exists);
}

TEST(AgentProgram, ReplacesAStaleSocket) {
  AgentHome home;
  const std::string sock = home.socketPath();
  std::filesystem::create_directories(home.path("run"));
  ::chmod(home.path("run").c_str(), 0700);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);  // nobody listens any more
  }
  if (runningAsRoot()) {
    ASSERT_EQ(::chown(home.path("run").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::lchown(sock.c_str(), kNobody, kNobody), 0);
  }
  AgentProcess p(home, {});
  ASSERT_TRUE(waitForLog(p, "listening on")) << p.err();
  auto s = info(sock);
  EXPECT_TRUE(s.socket);
  EXPECT_EQ(s.mode, 0600u);
  EXPECT_NE(callAgent(sock, requestLine("agent.version")).find("\"result\""), std::string::npos);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().code, 0);
}

TEST(AgentProgram, SecondAgentLeavesTheFirstAlone) {
  AgentHome home;
  const std::string sock = home.socketPath();
  AgentProcess first(home, {});
  ASSERT_TRUE(waitForLog(first, "listening on")) << first.err();
  ino_t ino = info(sock).ino;

  Exit second = runAgent(home, {});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("another agent is already serving " + sock), std::string::npos) << second.err;

  EXPECT_EQ(info(sock).ino, ino);
  EXPECT_NE(callAgent(sock, requestLine("agent.version")).find("\"result\""), std::string::npos);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait().code, 0);
}

TEST(AgentProgram, SocketFolderOpenToOthersIsRefused) {
  AgentHome home;
  std::filesystem::create_directories(home.path("run"));
  ::chmod(home.path("run").c_str(), 0755);
  if (runningAsRoot()) {
    ASSERT_EQ(::chown(home.path("run").c_str(), kNobody, kNobody), 0);
  }
  Exit e = runAgent(home, {});
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.err.find("is open to group or others (mode 0755)"), std::string::npos) << e.err;
  EXPECT_FALSE(info(home.socketPath()).exists);
}

TEST(AgentProgram, RefusesRoot) {
  AgentHome home;
  Exit e = runAgent(home, {}, {}, As::Root);
  if (!runningAsRoot() && e.err.starts_with("unshare:")) GTEST_SKIP() << "cannot become root here: " << e.err;
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.err, "Vornvale runs as your user, not root.\n");
  EXPECT_EQ(e.out, "");
  EXPECT_FALSE(info(home.path("run")).exists);

  // "--version" first answers even for root; "-version" only after the root check.
  e = runAgent(home, {"--version"}, {}, As::Root);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, std::string("vorn-agent ") + VORN_BUILD_VERSION + "\n");
  e = runAgent(home, {"-version"}, {}, As::Root);
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "Vornvale runs as your user, not root.\n");

  // Root may read the usage; a bad flag still gets the refusal, and nothing is created.
  for (const char* help : {"--help", "-h", "-help"}) {
    e = runAgent(home, {help}, {}, As::Root);
    EXPECT_EQ(e.code, 0) << help;
    EXPECT_TRUE(e.err.starts_with("Usage of ")) << e.err;
    EXPECT_NE(e.err.find("  -stop-safely\n"), std::string::npos) << e.err;
  }
  e = runAgent(home, {"--bogus"}, {}, As::Root);
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.err, "Vornvale runs as your user, not root.\n");
  EXPECT_FALSE(info(home.path("run")).exists);
}

TEST(AgentProgram, CommandLine) {
  AgentHome home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;       // exact
    std::string errStart;  // prefix of standard error
  };
  const std::string version = std::string("vorn-agent ") + VORN_BUILD_VERSION + "\n";
  const Case cases[] = {
      {{"--version"}, 0, version, ""},
      {{"-version"}, 0, version, ""},
      {{"--api", "http://x", "--version"}, 0, version, ""},
      {{"-version=true"}, 0, version, ""},
      {{"-h"}, 0, "", "Usage of "},
      {{"--help"}, 0, "", "Usage of "},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
      {{"-api"}, 2, "", "flag needs an argument: -api\nUsage of "},
      {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version: parse error\nUsage of "},
      {{"---api=x"}, 2, "", "bad flag syntax: ---api=x\nUsage of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Exit e = runAgent(home, c.args);
    EXPECT_EQ(e.code, c.code) << e.err;
    EXPECT_EQ(e.out, c.out);
    EXPECT_TRUE(e.err.starts_with(c.errStart)) << e.err;
    EXPECT_FALSE(info(home.socketPath()).exists);
  }
  // The usage lists every flag with its text and the defaults from the environment.
  Exit e = runAgent(home, {"-h"}, {{"VORN_API_BASE", "https://cp.example"}, {"VORNVALE_HELPER", ""}});
  for (const char* part :
       {"  -api string\n    \tcontrol plane base URL (default \"https://cp.example\")\n",
        "  -ca-cert string\n    \tPEM file with a self-hosted manager's CA\n",
        "  -helper string\n    \tthe root mount helper (Linux)\n", "  -limactl string\n    \tthe bundled limactl (default \"",
        "/Resources/lima/bin/limactl\")\n",
        "  -stop-safely\n    \tstop every appliance patiently and the VM, then exit (the unit's ExecStop)\n",
        "  -version\n    \tprint the version\n", "  -vm-yaml string\n    \tthe Vorn VM definition (default \"https://"})
    EXPECT_NE(e.err.find(part), std::string::npos) << part << "\n" << e.err;
  // An empty variable counts as unset.
  e = runAgent(home, {"-h"}, {{"VORN_API_BASE", ""}, {"VORNVALE_LIMACTL", ""}});
  EXPECT_NE(e.err.find("(default \"https://api.vornvale.io\")"), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("/Resources/lima/bin/limactl\")"), std::string::npos) << e.err;
  e = runAgent(home, {"-h"}, {{"VORNVALE_LIMACTL", "/opt/lima/limactl"}, {"VORN_VM_YAML_URL", "/tmp/vm.yaml"}});
  EXPECT_NE(e.err.find("(default \"/opt/lima/limactl\")"), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("(default \"/tmp/vm.yaml\")"), std::string::npos) << e.err;
}

TEST(AgentProgram, StopSafelyExitsWithoutServing) {
  AgentHome home;
  Exit e = runAgent(home, {"--stop-safely"});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_FALSE(info(home.socketPath()).exists);
  EXPECT_EQ(e.err.find("listening"), std::string::npos);
}

}  // namespace
}  // namespace vorn::agenttest

namespace vorn::agenttest {
namespace {

// "Max open files" of /proc/<pid>/limits: the soft and the hard limit.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Max open files")) {
      std::istringstream words(line.substr(std::strlen("Max open files")));
      std::string soft, hard;
      words >> soft >> hard;
      return {soft, hard};
    }
  return {};
}

// Idle connections each hold a descriptor: the agent raises its soft limit
// to the hard one at start.
TEST(AgentProgram, RaisesItsDescriptorLimitToTheHardOne) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  AgentHome home;
  // Started with a low soft limit (the child inherits it).
  rlimit low = was;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  AgentProcess p(home, {});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(waitForLog(p, "listening on")) << p.err();
  const auto [soft, hard] = openFileLimits(p.pid());
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().code, 0);
}

}  // namespace
}  // namespace vorn::agenttest
