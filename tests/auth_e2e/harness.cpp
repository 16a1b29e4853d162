#include "tests/auth_e2e/harness.hpp"

#include <signal.h>
#include <sys/stat.h>

namespace vorn::authtest {

Proc runVorn(const std::vector<std::string>& args, const std::optional<std::string>& input,
             const std::vector<std::string>& env) {
  std::vector<std::string> argv{VORN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunOptions o{.env = env};
  if (input) {
    o.in = testsupport::Stdin::Pipe;
    o.input = *input;
  }
  return testsupport::run(argv, o);
}

TerminalRun runVornAtTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                              const std::string& waitFor, const std::string& typed, bool interrupt) {
  std::vector<std::string> argv{VORN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  TerminalRun result;
  testsupport::RunOptions o{.env = env, .in = testsupport::Stdin::Pty};
  o.watch = [&](testsupport::Running& r) {
    if (result.promptSeen || r.err().find(waitFor) == std::string::npos) return;
    result.promptSeen = true;
    result.echoOffAtPrompt = !r.echoOn();
    if (interrupt) {
      r.signal(SIGINT);
    } else {
      r.type(typed);
    }
  };
  testsupport::TerminalState terminal;
  result.proc = testsupport::run(argv, o, &terminal);
  result.screen = std::move(terminal.screen);
  result.echoOnAfter = terminal.echoOnAfter;
  return result;
}

std::string versionOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace vorn::authtest
