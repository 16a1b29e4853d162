// The engine: one Lima virtual machine named "vorn" in which the appliance
// containers run, driven through limactl (and docker inside the machine
// through `limactl shell`). Nothing about the machine is kept here: every
// answer asks limactl again.
//
//   auto engine = std::make_shared<Engine>(EngineTools::from(opts), opts.VMYaml, publish);
//   vmInfo vm = engine->status(ctx);
//   auto names = engine->docker(ctx, {"ps", "--filter", "name=^vorn-", "--format", "{{.Names}}"});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/limits/calls.hpp"
#include "cli/internal/agent/tools.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

// The machine's name wherever limactl names it.
inline constexpr std::string_view kVMName = "vorn";

// The status record of the engine machine (vm.status).
struct vmInfo {
  bool Exists = false;   // "exists", always present
  std::string Status;    // "status", always present; "Running" means up
  std::string Arch;      // "arch", left out when empty
  int64_t CPUs = 0;      // "cpus", left out when 0
  std::string Memory;    // "memory" (humanBytes), left out when empty
  std::string Disk;      // "disk" (humanBytes), left out when empty
  std::string Dir;       // "dir", left out when empty
  std::string Docker;    // "docker": the Docker server version while running
  std::string Limactl;   // "limactl": limactl's version

  bool running() const { return Exists && Status == "Running"; }
};
json vmInfoJSON(const vmInfo& v);

// The last line of `text` trimmed of white space at both ends ("" for none).
std::string lastLine(std::string_view text);

// A size from JSON as the engine shows it: a number of bytes as whole GiB
// ("4 GiB"), or whole TiB from 1024 GiB on, rounded half to even
// (text::ByteForm::WholeBinary); text unchanged; absent or null as "";
// anything else in its plain text form.
std::string humanBytes(const json& value);

// The environment of limactl and of the run block: `environ` without its
// PATH entries, then PATH (the agent's, or the usual system folders when it
// has none, with limactl's folder in front when `limactl` is an absolute
// path whose folder is not on it yet) and LIMA_SSH_PORT_FORWARDER=true.
std::vector<std::string> runEnv(const std::vector<std::string>& environ, const std::string& limactl);

// Reads `limactl list --json` output into `info`: the last valid line whose
// name is exactly "vorn" sets Exists and the machine's fields.
void readLimaList(std::string_view out, vmInfo& info);

// The programs the engine runs.
struct EngineTools {
  std::string limactl;           // path, or a name looked up on PATH
  std::vector<std::string> env;  // runEnv of the agent's environment
  ToolTimes times;               // how long each kind of call may take

  // The options' limactl ("limactl" when empty) and this process's environment.
  static EngineTools from(const Options& opts);
};

// Sends one event to the subscribers (Agent::Publish).
using Publisher = std::function<void(std::string_view event, const json& payload)>;

class Engine {
 public:
  Engine(EngineTools tools, std::string vmYaml, Publisher publish);

  const EngineTools& tools() const { return tools_; }

  // What is kept of a call's standard output: a listing (refused as a whole
  // beyond kListingLimit), or the tail of a log (its last kTailLimit bytes).
  enum class Output { Listing, Tail };

  // Runs limactl with `args`, bound to ctx and to the time-out of its kind
  // of call (timeoutFor), stdin empty. Its standard output, or a local error
  // "limactl <args>: <last line of standard error>".
  sys::Result<std::string> limactl(const sys::Context& ctx, const std::vector<std::string>& args,
                                   Output kept = Output::Listing) const;
  // docker inside the machine: limactl shell --workdir / vorn docker <args>.
  sys::Result<std::string> docker(const sys::Context& ctx, const std::vector<std::string>& args,
                                  Output kept = Output::Listing) const;
  // How long a limactl call with `args` may take.
  std::chrono::milliseconds timeoutFor(const std::vector<std::string>& args) const;

  // A shell script run by bash on this computer as `bash -c <script>` runs
  // it, in the engine's environment, stdin empty, both outputs together; the
  // script is handed over through a pipe, never in an argument list.
  struct ScriptResult {
    bool ok = false;
    std::string output;
  };
  sys::Result<ScriptResult> bash(const sys::Context& ctx, const std::string& script) const;

  // The machine's status; never fails (an absent or unreadable machine reads
  // as absent).
  vmInfo status(const sys::Context& ctx) const;
  // The same as the vm.status method answers it: a limactl call that got no
  // answer in the time it was given (limactl hung) fails it, naming the call;
  // any other failure reads as above. A failing docker version only leaves
  // Docker empty.
  sys::Result<vmInfo> answerStatus(const sys::Context& ctx) const;
  // vm.prepare: creates the machine when it is absent, from `definition`
  // (the configured one when empty), then starts it.
  sys::Result<vmInfo> prepare(const sys::Context& ctx, const std::string& definition = "") const;
  // vm.start
  sys::Result<vmInfo> start(const sys::Context& ctx) const;
  // vm.stop (patient false) and engine.stop_safely (patient true: every
  // running appliance is given its hour to finish uploading first). Never
  // fails; the answer tells whether the machine stopped.
  vmInfo stop(const sys::Context& ctx, bool patient) const;
  // Names of the running appliance containers, in docker's order.
  sys::Result<std::vector<std::string>> applianceNames(const sys::Context& ctx) const;

  void publish(std::string_view event, const json& payload) const {
    if (publish_) publish_(event, payload);
  }

  // Docker's grace period for an appliance to finish its uploads, and the
  // bound the agent puts on a patient stop.
  static constexpr int kStopGraceSeconds = static_cast<int>(limits::kApplianceStopGrace.count());
  static constexpr auto kPatientStopBound = std::chrono::seconds(3660);

 private:
  struct StatusRead {
    vmInfo info;
    std::optional<sys::Error> hung;  // the call that got no answer in time
  };
  StatusRead readStatus(const sys::Context& ctx, bool stopAtHang) const;

  EngineTools tools_;
  std::string vmYaml_;
  Publisher publish_;
};

// vm.status, vm.prepare, vm.start, vm.stop, engine.stop_safely.
void registerEngineMethods(Agent& agent, std::shared_ptr<const Engine> engine);

}  // namespace vorn::agent
