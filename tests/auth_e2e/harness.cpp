#include "tests/auth_e2e/harness.hpp"

#include "tests/support/vorn.hpp"

#include <signal.h>
#include <sys/stat.h>

namespace vorn::authtest {

TerminalRun runVornAtTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                              const std::string& waitFor, const std::string& typed, bool interrupt) {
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
  result.proc = testsupport::runVorn(args, o, &terminal);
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
