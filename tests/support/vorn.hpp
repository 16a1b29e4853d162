// The one way end-to-end tests run the built vorn: its own process, standard
// input /dev/null, a pipe or a terminal, outputs captured apart, and an
// environment of its own: nothing of the machine running the tests reaches
// it (vornEnvironment: the vorn variables and the proxies are cleared)
// before the run's own entries apply.
//
//   Proc p = runVorn({"volume", "list"}, {.env = {"VORN_CONFIG_DIR=" + dir}});
//   Proc q = runVorn({"auth", "login"}, piped("tok\n", env));
//
// runVorn runs the test's VORN_BIN; runVornProgram another build of it (a
// probe with extra commands); the VornRun form sets the config folder, home,
// agent socket and control plane of a test in one go.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace vorn::testsupport {

// The environment entries for a run of vorn: the vorn variables and the
// proxies of the test's environment cleared, then `extra` ("KEY=VALUE"),
// whose entries win.
std::vector<std::string> vornEnvironment(const std::vector<std::string>& extra = {});

Proc runVornProgram(const std::string& program, const std::vector<std::string>& args, RunOptions o = {},
                    TerminalState* terminal = nullptr);

#ifdef VORN_BIN
inline Proc runVorn(const std::vector<std::string>& args, RunOptions o = {}, TerminalState* terminal = nullptr) {
  return runVornProgram(VORN_BIN, args, std::move(o), terminal);
}
#endif

struct VornRun {
  std::string bin;      // the vorn program
  std::string dir;      // VORN_CONFIG_DIR and HOME; the agent socket is dir/agent.sock
  std::string apiBase;  // VORN_API_BASE
};

// `run.bin` with args; `env` entries ("KEY=VALUE") come last and win.
// Throws when the program hangs past a minute.
Proc runVorn(const VornRun& run, const std::vector<std::string>& args, const std::vector<std::string>& env,
             Stdin in = Stdin::Null, const std::string& input = "");

// Options that feed `input` through a pipe (or /dev/null without one).
inline RunOptions piped(const std::optional<std::string>& input, std::vector<std::string> env = {}) {
  RunOptions o{.env = std::move(env)};
  if (input) {
    o.in = Stdin::Pipe;
    o.input = *input;
  }
  return o;
}

}  // namespace vorn::testsupport
