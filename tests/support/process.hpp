// Running a built program as a user would: its own process, standard output
// and error captured apart, standard input /dev/null, a pipe or a terminal.
//
//   Proc p = run({VORN_BIN, "auth", "whoami"}, {.env = {"VORN_CONFIG_DIR=" + dir.path()}});
//
//   // At a terminal, answering a prompt once it shows:
//   TerminalState screen;
//   RunOptions o{.in = Stdin::Pty};
//   o.watch = [](Running& r) { if (r.err().ends_with("API token: ")) r.type("tok\n"); };
//   Proc p = run({VORN_BIN, "auth", "login"}, o, &screen);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testsupport {

// How a program ended and what it wrote.
struct Proc {
  int code = -1;  // exit status; -1 when ended by a signal
  int signal = 0;  // the signal that ended it, or 0
  std::string out, err;
  bool timedOut = false;  // still running after RunOptions::timeout, so killed
};

// Sets `code` and `signal` from a waitpid status.
void setExit(Proc& p, int waitStatus);

enum class Stdin {
  Null,  // /dev/null
  Pipe,  // RunOptions::input through a pipe, then its end
  Pty,   // the slave side of a fresh pty, with RunOptions::input already typed
};

class Running;

struct RunOptions {
  // "KEY=VALUE" entries added to our environment, each replacing a variable
  // of that name; of two entries with one name the later wins.
  std::vector<std::string> env{};
  Stdin in = Stdin::Null;
  std::string input{};
  // A guard against a hung program, not a measurement: the program (and its
  // process group) is killed then, and the result says timedOut.
  std::chrono::milliseconds timeout = std::chrono::minutes(2);
  // Called while the program runs, each time its standard output or error
  // has grown. Not with Stdin::Pipe.
  std::function<void(Running&)> watch{};
  // Standard output goes to a terminal of its own (a pty that passes the
  // bytes unchanged) instead of a pipe; Proc::out holds what it showed.
  // Not with Stdin::Pipe.
  bool outTerminal = false;
};

// The program while it runs, as a watch sees it.
class Running {
 public:
  const std::string& out() const { return proc_.out; }
  const std::string& err() const { return proc_.err; }
  // What the terminal showed so far, echo included (Stdin::Pty).
  const std::string& screen() const { return screen_; }
  // Sends `sig` to the program (not its children).
  void signal(int sig) const;
  // Types `text` at the terminal (Stdin::Pty).
  void type(std::string_view text) const;
  // Whether the terminal echoes what is typed now (Stdin::Pty).
  bool echoOn() const;

  // Made by run(); `master` and `slave` are -1 without a terminal.
  Running(pid_t pid, int master, int slave, const Proc& proc, const std::string& screen)
      : pid_(pid), master_(master), slave_(slave), proc_(proc), screen_(screen) {}

 private:
  pid_t pid_;
  int master_, slave_;
  const Proc& proc_;
  const std::string& screen_;
};

// The terminal of a Stdin::Pty run, once the program has ended.
struct TerminalState {
  std::string screen;        // everything it showed, echo included
  bool echoOnAfter = false;  // its echo was on (again) after the program
};

// Runs `argv` (argv[0] a path) to its end. Throws std::runtime_error when it
// cannot be started. A terminal, when given, is filled for Stdin::Pty.
// Plain runs (Null or Pipe, no watch) go through the product's runner, which
// gives the child a process group of its own; terminal and watched runs give
// it a session of its own.
Proc run(const std::vector<std::string>& argv, const RunOptions& o = {}, TerminalState* terminal = nullptr);

// The environment a program that run() starts gets: ours, each entry of
// `extra` ("KEY=VALUE") replacing the variable of its name; of two entries
// with one name the later wins.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

// Held shared by run() while its program runs, and exclusively by a run of
// vorn inside this process (inprocess.hpp), which gives vorn's code an
// environment of its own: the product's runner, which starts plain runs,
// reads the environment through the same layer.
std::shared_mutex& environmentLock();

}  // namespace vorn::testsupport
