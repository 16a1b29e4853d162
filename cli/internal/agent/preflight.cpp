/*
 * Runs a fixed sequence of checks on the local Mac and gives the results as JSON. preflightDarwin
 * asks sw_vers and sysctl through output(), which turns a failed run into an empty optional, and
 * looks for limactl and the SMB tool on disk without starting them. registerPreflight makes the
 * whole sequence callable as preflight.run.
 */
#include "cli/internal/agent/preflight.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "cli/internal/agent/tools.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/process.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::agent {

namespace {

// Each tool gets this long before it counts as failed.
constexpr auto kToolTimeout = std::chrono::seconds(10);

// The tool's trimmed standard output, or nullopt when it could not run or failed.
std::optional<std::string> output(const sys::Context& ctx, std::vector<std::string> argv) {
  auto r = runTool(ctx, sys::RunOptions{.argv = std::move(argv)}, kToolTimeout, kListingLimit);
  if (!r || !r->ok()) return std::nullopt;
  return std::string(text::trimSpace(r->out));
}

bool isExecutableFile(const std::string& path) {
  // A folder can pass X_OK too, so the regular-file test is what keeps folders out.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A path with a slash must name an executable file; a bare name is looked up on PATH.
bool findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name);
  const std::string list = sys::envOr("PATH");
  std::string_view rest = list;
  for (;;) {
    auto colon = rest.find(':');
    // Without a colon, substr takes all of the rest, so the last entry is still tried before the
    // loop ends.
    std::string_view dir = rest.substr(0, colon);
    // An empty entry is the working folder.
    if (isExecutableFile(sys::joinPath({dir.empty() ? std::string_view(".") : dir, name}))) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

int majorVersion(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  int v = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), v);
  // The number must fill the whole part before the first dot: "14.2.1" gives 14, while "beta.1"
  // and "?" give 0, which fails the minimum-version test.
  if (ec != std::errc() || end != major.data() + major.size()) return 0;
  return v;
}

}  // namespace

PreflightTools PreflightTools::system() {
  return {sys::systemPath("/usr/bin/sw_vers"), sys::systemPath("/usr/sbin/sysctl"), sys::systemPath("/sbin/mount_smbfs")};
}

std::vector<Check> preflightDarwin(const Options& opts, const sys::Context& ctx, const PreflightTools& tools) {
  std::vector<Check> out;

  if (::getuid() != 0)
    out.push_back({"not root", true, "", ""});
  else
    out.push_back({"not root", false, "running as root", "Vornvale runs as your user, not root"});

  std::string version = output(ctx, {tools.swVers, "-productVersion"}).value_or("?");
  if (majorVersion(version) >= 13)
    out.push_back({"macOS", true, version, ""});
  else
    out.push_back({"macOS", false, version, "macOS 13 or later is needed for the engine (Apple's virtualisation)"});

  out.push_back({"Apple silicon", true, "", ""});

  // An empty optional is unequal to any text, so a sysctl that is absent, fails or times out ends
  // in the failed branch.
  if (output(ctx, {tools.sysctl, "-n", "kern.hv_support"}) == "1")
    out.push_back({"virtualisation", true, "", ""});
  else
    out.push_back({"virtualisation", false, "kern.hv_support is not 1",
                   "this Mac cannot run virtual machines (a VM inside a VM, or a managed restriction)"});

  // The configured text is reported as it stands, even when the program was found through PATH.
  std::string limactl = opts.Limactl.empty() ? "limactl" : opts.Limactl;
  if (findProgram(limactl))
    out.push_back({"limactl", true, limactl, ""});
  else
    out.push_back({"limactl", false, "not found", "reinstall Vornvale (the app bundles limactl)"});

  struct stat st {};
  // A missing tool adds no entry at all, so the list has five or six entries.
  if (::stat(tools.mountSmbfs.c_str(), &st) == 0) out.push_back({"SMB client", true, "", ""});
  return out;
}

nlohmann::json checksJSON(const std::vector<Check>& checks) {
  nlohmann::json out = nlohmann::json::array();
  for (const Check& c : checks) {
    nlohmann::json j = {{"name", c.Name}, {"ok", c.OK}};
    if (!c.Info.empty()) j["info"] = c.Info;
    if (!c.Fix.empty()) j["fix"] = c.Fix;
    out.push_back(std::move(j));
  }
  return out;
}

void registerPreflight(Agent& a) {
  // The agent is captured by reference and must outlive this handler; its options are read anew on
  // each call.
  a.registerLocal("preflight.run", [&a](const sys::Context& ctx, const nlohmann::json&) -> sys::Result<nlohmann::json> {
    return checksJSON(preflightDarwin(a.options(), ctx));
  });
  a.limitLocal("preflight.run", ToolTimes{}.shortCall);
}

}  // namespace vorn::agent
