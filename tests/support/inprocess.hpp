// vorn run inside the test's own process: the command tree the program's main
// runs (cmd::run on an app of its own), without starting a program, for tests
// that run it hundreds of times. A run gets what runVorn gives a program of
// its own, and returns the same record:
//
//   Proc p = runVornInProcess({"volume", "list"}, {.env = {"VORN_CONFIG_DIR=" + dir}});
//   Proc q = runVornInProcess({"auth", "login"}, piped("tok\n", env));
//
// - its arguments, and the build facts of the vorn program (version, commit,
//   date);
// - its environment: the test's, with the vorn variables and the proxies
//   cleared, then the run's entries (vornEnvironment), as vorn's code reads it
//   (sys/env.hpp); TZ, which the C library reads itself, is set in the
//   process for the run when the run's differs;
// - its standard streams: input /dev/null or a pipe that holds RunOptions::input
//   and then ends, output and error pipes read apart (error unbuffered, as a
//   program's is), the configuration lock's waiting notice on that error;
// - its exit code: run()'s, as main returns it; an exception out of the
//   command ends the run as the program would end (signal SIGABRT).
// Each run starts on a thread of its own, with nothing of an earlier run: the
// runner checks that none left a mark on the process (its umask, folder,
// signal dispositions or TZ) and throws std::logic_error if one did.
//
// Runs in one process take turns (and programs that run() starts wait for
// them, and they for those: their environment is read through the same
// layer); tests get parallelism from ctest running them side by side. No
// terminal and no watch (use runVorn); a run past RunOptions::timeout ends
// the test program with a message, since a thread cannot be killed.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/vorn.hpp"

namespace vorn::testsupport {

Proc runVornInProcess(const std::vector<std::string>& args, RunOptions o = {});

}  // namespace vorn::testsupport
