// Pre-flight checks: whether this Mac can run the engine at all. They look
// only at the local machine and never fail: a tool that cannot run becomes a
// failed check.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/sys/context.hpp"

namespace vorn::agent {

// One entry of the preflight.run answer.
struct Check {
  std::string Name;  // "name"
  bool OK = false;   // "ok"
  std::string Info;  // "info", left out when empty
  std::string Fix;   // "fix", left out when empty
};

// The programs and files the checks look at (settings, so tests substitute fakes).
struct PreflightTools {
  std::string swVers;      // sw_vers
  std::string sysctl;      // sysctl
  std::string mountSmbfs;  // the SMB mount tool, only looked for

  // The system's, under VORNVALE_SYSTEM_ROOT when that is set.
  static PreflightTools system();
};

// The checks in their order: "not root", "macOS", "Apple silicon",
// "virtualisation", "limactl" and, when the SMB client exists, "SMB client".
// Only opts.Limactl is read.
std::vector<Check> preflightDarwin(const Options& opts, const sys::Context& ctx = {},
                                   const PreflightTools& tools = PreflightTools::system());

// The answer as JSON: a list of {"name", "ok", "info"?, "fix"?}.
nlohmann::json checksJSON(const std::vector<Check>& checks);

// Adds preflight.run.
void registerPreflight(Agent& a);

}  // namespace vorn::agent
