// Helpers for the session tests: a connection to the agent made by the
// agent's own (unprivileged) user and kept open for events, and a fake macOS
// tree of the tools the agent runs (keychain tool, sw_vers, sysctl, the SMB
// mount tool) that the agent finds through VORNVALE_SYSTEM_ROOT.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/internal/agent/tokenstore.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/socket.hpp"
#include "tests/agent_e2e/harness.hpp"
#include "tests/support/files.hpp"

namespace vorn::sessiontest {

using json = nlohmann::json;
using namespace std::chrono_literals;
using agenttest::kPatience;
using testsupport::readFile;

// The user the vorn-agent program runs as in these tests: nobody when we are
// root (the agent refuses root), else ourselves.
uid_t agentUid();

// A socket connected to `path` by a process of user `uid` and handed over to
// us, so the agent's peer check sees that user. Connects directly when `uid`
// is our own.
sys::Result<sys::Fd> connectAs(uid_t uid, const std::string& path);

// Adds the arguments of every process now running below `root` (pid ->
// arguments joined by spaces; a process seen again keeps its first ones).
void argumentsBelow(pid_t root, std::map<pid_t, std::string>& seen);

// One connection to an agent, kept open: replies to our calls, and the events
// that arrive between them, queued in order.
class Conn {
 public:
  explicit Conn(const std::string& socketPath, uid_t as = agentUid());
  bool connected() const { return fd_.valid(); }
  const std::string& error() const { return error_; }

  // Sends one request and returns its whole reply (the "result" or "error"
  // member inside); events read on the way are queued. Null when the
  // connection ends first.
  json call(const std::string& method, const json& params = json::object());
  // The result of a call that must succeed (ADD_FAILURE otherwise).
  json result(const std::string& method, const json& params = json::object());

  // The next event (queued ones first), or nullopt when none comes within `wait`.
  std::optional<json> event(std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  // Events already queued, taken out.
  std::deque<json> takeQueued();

 private:
  std::optional<json> readLine(std::chrono::milliseconds wait);

  sys::Fd fd_;
  std::unique_ptr<sys::LineReader> reader_;
  std::deque<json> events_;
  int nextId_ = 1;
  std::string error_;
};

// A fake macOS tree under <home>/mac: usr/bin/security (the fake keychain
// tool, which keeps its state beside itself), usr/bin/sw_vers,
// usr/sbin/sysctl, sbin/mount_smbfs and a limactl. Everything belongs to the
// agent's user.
class FakeMac {
 public:
  explicit FakeMac(const agenttest::AgentHome& home);

  const std::string& root() const { return root_; }
  std::string limactl() const { return root_ + "/bin/limactl"; }
  // The variable that points the agent here.
  std::pair<std::string, std::string> env() const { return {"VORNVALE_SYSTEM_ROOT", root_}; }

  // Words of the fake keychain tool's security-mode file ("" for none).
  void keychainMode(const std::string& words);
  // The keychain item's secret, or nullopt when there is none.
  std::optional<std::string> item() const;
  void putItem(const agent::SavedToken& t);
  // Every argument list the keychain tool was run with.
  std::string keychainArgv() const;

  // Replaces sw_vers with a script body ("" removes it).
  void swVers(const std::string& body);

  // Writes a file that the agent's user owns.
  void writeOwned(const std::string& path, const std::string& data, mode_t mode) const;

 private:
  std::string root_;
  std::string bin_;  // usr/bin
};

// Mode bits and owner of a path (mode 0 when it does not exist).
struct Stat {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
};
Stat statOf(const std::string& path);

std::string toHex(std::string_view s);

}  // namespace vorn::sessiontest
