// Running the built vorn as a user would: its own process, standard input a
// pipe, /dev/null or a terminal (a pty), standard output and error captured
// apart, in a temporary config folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::authtest {

struct Proc {
  int code = -1;      // exit status; -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

// A temporary folder, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// vorn with `args`; stdin fed `input` through a pipe, or /dev/null without.
// `env` entries ("KEY=VALUE") are added to the environment.
Proc runVorn(const std::vector<std::string>& args, const std::optional<std::string>& input,
             const std::vector<std::string>& env);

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

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data, mode_t mode);
bool exists(const std::string& path);
mode_t modeOf(const std::string& path);  // permission bits
// Identity of the file's current version: a rewrite by rename changes it.
std::string versionOf(const std::string& path);

}  // namespace vorn::authtest
