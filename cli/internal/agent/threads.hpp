// The agent's threads: one per connection and one per running request, kept
// for a while when idle. Only agent.cpp and server.cpp see this.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cli/internal/agent/agent.hpp"

namespace vorn::agent {

struct Agent::Threads {
  std::mutex mu;
  std::condition_variable done;   // work finished, or a thread ended
  std::condition_variable ready;  // work handed to an idle thread, or closing
  std::vector<std::function<void()>> handoff;  // never longer than idle
  size_t threads = 0;  // alive
  size_t idle = 0;     // of those, waiting for work
  size_t busy = 0;     // work running
  bool closing = false;
  std::unordered_set<std::shared_ptr<Subscriber>> conns;  // open connections
  // Every thread is joined: one that ended moves itself from `workers` to
  // `ended`, and the next spawn (or the agent's end) joins it.
  std::list<std::jthread> workers;
  std::list<std::jthread> ended;
};

}  // namespace vorn::agent
