// The one way this code base starts a child process.
//
//   RunOptions o{.argv = {"limactl", "list", "--json"}};
//   auto r = run(ctx.withTimeout(30s), o);
//   if (!r) return fail(r.error());        // could not start
//   if (!r->ok()) ... r->status() ...       // "exit status 1", "signal: killed"
//
// posix_spawn with an argument vector (never a shell); the child gets stdin
// from /dev/null (or `input` through a pipe, on stdin or descriptor 3), its
// stdout and stderr captured (separately or combined), no other descriptor
// of ours, default signal
// dispositions, and a process group of its own. When the context is cancelled
// or its deadline passes, the whole group gets SIGTERM, then SIGKILL after
// `termGrace`. The child is always reaped before run returns.
//
// run returns once the child has exited AND its output
// pipes are closed: a background process that keeps them open (`cmd &`
// without redirection) holds run until it ends or the context is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::sys {

struct RunOptions {
  std::vector<std::string> argv{};      // argv[0]: a path, or a name looked up on PATH
  std::optional<std::string> input{};   // bytes fed to stdin; absent: /dev/null
  // The child's descriptor `input` arrives on: 0 (stdin), or 3, and then stdin
  // is /dev/null; a script handed over this way is in nobody's process list.
  int inputFd = 0;
  bool combineOutput = false;           // stderr goes into `out` as well, in order
  std::vector<std::string> env{};       // "KEY=VALUE" entries added to (or replacing in) our environment
  std::string cwd{};                    // working folder of the child; empty: ours
  std::chrono::milliseconds termGrace{2000};  // SIGTERM to SIGKILL on cancel/time-out
  size_t outputLimit = 0;  // keep at most this many bytes of each output, the last ones; 0: all
};

struct RunResult {
  int exitCode = -1;        // exit status; -1 when ended by a signal (or its status was lost)
  int signal = 0;           // the signal that ended it, or 0
  std::string out{}, err{};   // captured stdout and stderr (err empty when combined)
  bool timedOut = false;    // the context's deadline passed and the child was killed
  bool cancelled = false;   // the context was cancelled and the child was killed
  bool outputCut = false;   // an output passed RunOptions::outputLimit: only its end is kept

  bool ok() const { return exitCode == 0 && signal == 0 && !timedOut && !cancelled; }

  // The ending as text: "exit status 1", "signal: killed", "context deadline
  // exceeded", "context canceled"; "" for a clean exit.
  std::string status() const;
};

// Runs the program to its end. An Error only when it could not be started:
// "<program>: <strerror>" (for example "limactl: No such file or directory"),
// or "<program>: context canceled" / "context deadline exceeded" when the
// context was already done.
Result<RunResult> run(const Context& ctx, const RunOptions& opts);

}  // namespace vorn::sys
