// vorn-agent: the per-user background service behind the desktop app.
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/cmd/vorn-agent/flags.hpp"
#include "cli/internal/agent/agent.hpp"
#include "cli/internal/agent/loop.hpp"
#include "cli/internal/agent/tokenstore.hpp"
#include "cli/internal/agent/tools.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/sys/folder.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/signals.hpp"
#include "cli/internal/sys/stdfds.hpp"

namespace {

using namespace vorn;

// How long the end waits for the tools still running to be stopped: their
// whole process groups get SIGTERM, and SIGKILL after the runner's grace.
constexpr auto kEndTools = std::chrono::seconds(5);

// Ends the process at once: requests still running are not waited for.
[[noreturn]] void quit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void printVersion() {
  std::string line = fmt::format("vorn-agent {}\n", agent::version());
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// The running executable, or nullopt when it cannot be told.
std::optional<std::string> executablePath() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return std::nullopt;
  return std::string(buf);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
#endif
}

// limactl inside the app bundle: <executable's folder>/../Resources/lima/bin/limactl.
std::string bundledLimactl() {
  auto exe = executablePath();
  if (!exe) return "/usr/libexec/vornvale/bin/limactl";
  return sys::joinPath({sys::parentDir(*exe), "..", "Resources", "lima", "bin", "limactl"});
}

// Each connection holds a descriptor, idle ones too: the soft limit goes up
// to the hard one (where the hard one is unlimited, to the most a process
// may open).
void raiseDescriptorLimit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur >= now.rlim_max) return;
  rlimit want = now;
  want.rlim_cur = now.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return;
#ifdef OPEN_MAX
  want.rlim_cur = std::min<rlim_t>(now.rlim_max, OPEN_MAX);
  if (want.rlim_cur > now.rlim_cur) (void)::setrlimit(RLIMIT_NOFILE, &want);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  sys::openStandardDescriptors();
  std::vector<std::string> args(argv + 1, argv + argc);

  // "--version" as the first argument is answered whatever follows, even as
  // root; the switch anywhere else only once the root check has passed.
  const bool versionFirst = !args.empty() && args[0] == "--version";
  std::string api, caCert, limactl, helper, vmYaml;
  bool stopSafely = false, showVersion = false;
  agentcmd::FlagSet flags(argc > 0 ? argv[0] : "vorn-agent");
  flags.text("api", &api, sys::envOr("VORN_API_BASE", vorn::config::DefaultAPIBase), "control plane base URL");
  flags.text("ca-cert", &caCert, sys::envOr("VORN_CA_CERT"), "PEM file with a self-hosted manager's CA");
  flags.text("limactl", &limactl, sys::envOr("VORNVALE_LIMACTL", bundledLimactl()), "the bundled limactl");
  flags.text("helper", &helper, sys::envOr("VORNVALE_HELPER"), "the root mount helper (Linux)");
  flags.text("vm-yaml", &vmYaml,
             sys::envOr("VORN_VM_YAML_URL", std::string(vorn::config::DefaultDownloadBase) + "/client/vm/vorn-vm-macos.yaml"),
             "the Vorn VM definition");
  flags.toggle("stop-safely", &stopSafely, "stop every appliance patiently and the VM, then exit (the unit's ExecStop)");
  flags.toggle("version", &showVersion, "print the version");
  const auto parsed = flags.parse(args);
  // Root gets the usage it asked for, and otherwise only the refusal.
  if (!versionFirst && ::getuid() == 0 && parsed != agentcmd::FlagSet::Outcome::Help) {
    std::fputs("Vornvale runs as your user, not root.\n", stderr);
    quit(3);
  }
  if (versionFirst || (parsed == agentcmd::FlagSet::Outcome::Ok && showVersion)) {
    printVersion();
    quit(0);
  }
  switch (parsed) {
    case agentcmd::FlagSet::Outcome::Help:
      std::fputs(flags.usage().c_str(), stderr);
      quit(0);
    case agentcmd::FlagSet::Outcome::Error:
      std::fputs((flags.error() + "\n" + flags.usage()).c_str(), stderr);
      quit(2);
    case agentcmd::FlagSet::Outcome::Ok:
      break;
  }

  // Writes to a connection that went away are errors, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  auto log = agent::Logger::stderrLogger();
  auto store = agent::NewKeyringStore();
  store->Log = [log](const std::string& notice) { log->print(notice); };
  agent::Options opts{
      .APIBase = api,
      .CACert = caCert,
      .UserAgent = "vorn-agent/" + agent::version(),
      .Limactl = limactl,
      .Helper = helper,
      .VMYaml = vmYaml,
  };
  // Its end joins every thread it started (connections, requests).
  auto a = std::make_unique<agent::Agent>(store, opts, log);

  if (auto restored = a->Restore(); !restored) log->printf("no saved token: {}", restored.error().text());

  std::stop_source root;
  // SIGINT and SIGTERM stop the agent; released again just before it ends.
  std::optional<sys::SignalStop> signals(std::in_place, std::initializer_list<int>{SIGINT, SIGTERM});
  signals->forward(root);
  sys::Context ctx{root.get_token(), std::nullopt};

  if (stopSafely) {
    // One request through the ordinary dispatcher; its reply is dropped.
    agent::Request req;
    req.JSONRPC = "2.0";
    req.ID = 1;
    req.Method = "engine.stop_safely";
    (void)a->Handle(ctx, nullptr, req);
    signals.reset();
    agent::endTools(kEndTools);
    quit(0);
  }

  std::jthread background([&a, ctx] { a->Background(ctx, agent::kTickPeriod, agent::kRenewPeriod); });
  auto served = a->Serve(ctx, sys::SocketPath());
  if (!served) log->print(served.error().text());
  // Everything still running ends: the loop and the requests with the root
  // context, the tools they started with their whole process groups (no
  // tool outlives the agent); then every thread is joined before the exit.
  root.request_stop();
  agent::endTools(kEndTools);
  background.join();
  a.reset();
  signals.reset();
  quit(served ? 0 : 1);
}
