// Helpers for the agent's end-to-end tests: temporary folders, an agent served
// in-process on a real socket, a line client, and the vorn-agent program run
// as an unprivileged user (CI runs as root, and the agent refuses root).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/socket.hpp"
#include "tests/support/files.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

namespace vorn::agenttest {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Every wait in these tests gives up after kPatience (a hang, never a timing check).
using testsupport::eventually;
using testsupport::kPatience;
using testsupport::TempDir;

// Log lines of an agent, kept for assertions.
class LogLines {
 public:
  std::shared_ptr<agent::Logger> logger();
  std::vector<std::string> lines() const;
  bool contains(const std::string& part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An Agent serving `socketPath` on a thread of this process.
class ServedAgent {
 public:
  // setup runs before serving (register test methods there).
  explicit ServedAgent(std::string socketPath, const std::function<void(agent::Agent&)>& setup = {},
                       agent::Options opts = {});
  ~ServedAgent();

  agent::Agent& agent() { return *agent_; }
  const std::string& socket() const { return socket_; }
  LogLines& log() { return log_; }
  // Cancels serving and returns what Serve returned.
  sys::Status stop();
  // True once the socket accepts connections (false when Serve ended first).
  bool waitListening();
  bool serving() const;

 private:
  std::string socket_;
  LogLines log_;
  std::unique_ptr<agent::Agent> agent_;
  std::stop_source stop_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::optional<sys::Status> result_;
};

// Serve called directly (and cancelled at once when it does start): the
// error of a refused start.
sys::Status serveOnce(const std::string& socketPath);

// One connection to an agent socket, line by line.
class LineClient {
 public:
  explicit LineClient(const std::string& socketPath);
  bool connected() const { return fd_.valid(); }
  void send(const std::string& text);  // written as is
  void sendLine(const std::string& line) { send(line + "\n"); }
  // The next line; nullopt at end of stream (or after kPatience).
  std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  std::optional<json> readJSON();
  // Sends one request and reads lines until its reply (events skipped).
  json call(const std::string& method, const json& params = json::object(), const json& id = 1);
  void close() { fd_.reset(); }
  // Half-close: no more requests from us.
  void shutdownWrite();
  int fd() const { return fd_.get(); }

 private:
  sys::Fd fd_;
  std::unique_ptr<sys::LineReader> reader_;
};

// A request line.
std::string requestLine(const std::string& method, const json& params = json::object(), const json& id = 1);

// A gate that test methods wait on, one per key.
class Gates {
 public:
  void open(const std::string& key);
  void openAll();
  // Blocks until `key` is opened (or openAll); counts the waiters.
  void wait(const std::string& key);
  size_t started() const;
  bool waitStarted(size_t n);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> open_;
  bool all_ = false;
  size_t started_ = 0;
};

// ---- the vorn-agent program ------------------------------------------------

// The user the program runs as when the tests run as root.
inline constexpr uid_t kNobody = testsupport::kOtherUser;
bool runningAsRoot();

// A folder layout the unprivileged user can reach: a root-owned 0711 parent
// holding a 0700 folder that belongs to that user (just a TempDir when not root).
class AgentHome {
 public:
  AgentHome();
  const std::string& dir() const { return dir_; }        // owned by the agent's user, 0700
  std::string socketPath() const { return dir_ + "/run/agent.sock"; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  TempDir tmp_;
  std::string dir_;
};

using Exit = testsupport::Proc;

// Who runs the program: the unprivileged user (ourselves when we are not
// root), or root (ourselves when root, else root of a user namespace).
enum class As { User, Root };

// vorn-agent started in the background. env entries replace or add
// variables; an empty value leaves the variable set but empty.
class AgentProcess {
 public:
  AgentProcess(const AgentHome& home, std::vector<std::string> args,
               std::map<std::string, std::string> env = {}, As as = As::User);
  ~AgentProcess();  // kills it if still running

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the end (kills after kPatience).
  Exit wait();
  bool running();
  // Standard error so far.
  std::string err() const;

 private:
  std::string outFile_, errFile_;
  pid_t pid_ = -1;
  std::optional<Exit> exit_;
};

// Runs vorn-agent to its end.
Exit runAgent(const AgentHome& home, std::vector<std::string> args, std::map<std::string, std::string> env = {},
              As as = As::User);

// One request to a socket from a process of user `uid` (fork, drop privileges,
// connect, write, read one line): the reply line, "" at end of stream, or an
// "error: ..." text when the connection could not be made.
std::string callAsUser(uid_t uid, const std::string& socketPath, const std::string& line);

}  // namespace vorn::agenttest
