// Running the built vorn in an end-to-end test against a fake control plane:
// its config and home in a test folder, nothing of the machine's own vorn
// settings, no agent but the one a test starts.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace vorn::testsupport {

struct VornRun {
  std::string bin;      // the vorn program
  std::string dir;      // VORN_CONFIG_DIR and HOME; the agent socket is dir/agent.sock
  std::string apiBase;  // VORN_API_BASE
};

// `run.bin` with args; `env` entries ("KEY=VALUE") come last and win.
// Throws when the program hangs past a minute.
Proc runVorn(const VornRun& run, const std::vector<std::string>& args, const std::vector<std::string>& env,
             Stdin in = Stdin::Null, const std::string& input = "");

}  // namespace vorn::testsupport
