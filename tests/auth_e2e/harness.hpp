// vorn at a terminal for the auth tests (answering its prompt, or
// interrupting it), and the temporary config folder they run it in.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vorn::authtest {

using testsupport::exists;
using testsupport::modeOf;
using testsupport::Proc;
using testsupport::readFile;
using testsupport::writeFile;

// A temporary folder, removed with everything in it.
struct TempDir {
  testsupport::TempDir dir{"vorn-auth"};
  const std::string path = dir.path();
};

// vorn at a terminal: standard input is the slave side of a fresh pty,
// standard output and error are pipes.
struct TerminalRun {
  Proc proc;
  std::string screen;          // what the terminal showed (echo included)
  bool promptSeen = false;     // `waitFor` appeared on standard error
  bool echoOffAtPrompt = false;  // the terminal's echo was off when it did
  bool echoOnAfter = false;    // and back on once the program had ended
};
// Waits for `waitFor` on standard error, then either types `typed` or, when
// `interrupt` is set, sends the program SIGINT; then waits for its end.
TerminalRun runVornAtTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                              const std::string& waitFor, const std::string& typed, bool interrupt = false);

// Identity of the file's current version: a rewrite by rename changes it.
std::string versionOf(const std::string& path);

}  // namespace vorn::authtest
