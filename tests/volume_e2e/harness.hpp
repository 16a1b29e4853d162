// vorn interrupted once its output shows something, and the odd agent
// sockets the volume tests need besides the scripted agent.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vorn::volumetest {

using testsupport::Proc;
using testsupport::TempDir;

// vorn with stdin /dev/null; after every piece of standard output `onOutput`
// sees all of it so far, and the first time it answers true the program gets
// SIGINT. A program that hangs is killed (a guard, not a measurement).
Proc runVornInterrupted(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::function<bool(const std::string& out)>& onOutput);

// How many times `needle` occurs in `hay`.
std::size_t count(const std::string& hay, const std::string& needle);

// A listener on `path` whose queue of pending connections is full, so that a
// further connection waits instead of being accepted or refused.
class FullBacklogListener {
 public:
  explicit FullBacklogListener(const std::string& path);
  ~FullBacklogListener();
  // Whether another connection attempt now waits (the queue really is full).
  bool full() const;

 private:
  std::string path_;
  int listenFd_ = -1;
  int queuedFd_ = -1;
};

// An agent run by another user (uid and gid 65534) on a socket in a folder
// of its own: it accepts one connection and answers a request line, if one
// comes, with a result. Needs root; available() says whether it could start.
class ForeignAgent {
 public:
  ForeignAgent();
  ~ForeignAgent();
  bool available() const { return pid_ > 0; }
  const std::string& path() const { return path_; }
  // Ends it (after its connection, or now) and says whether a request
  // line reached it.
  bool sawRequest();

 private:
  testsupport::TempDir dir_{"vorn-foreign"};
  std::string path_;
  pid_t pid_ = -1;
  bool done_ = false;
  bool saw_ = false;
};

}  // namespace vorn::volumetest
