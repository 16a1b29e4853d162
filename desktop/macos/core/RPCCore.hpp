// What the agent client and its I/O thread share (private to RPC.cpp and
// RPCCore.cpp).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/macos/core/RPC.hpp"

namespace vornvale {

inline RPCError clientError(std::int64_t code, std::string message) { return RPCError{code, std::move(message), {}}; }

struct RPC::Core {
  explicit Core(std::shared_ptr<TimeoutQueue> t) : timeouts(std::move(t)) {}
  ~Core() {
    if (wake >= 0) ::close(wake);
  }

  void wakeUp() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void run(std::stop_token stop);
  void handle(std::string_view line);
  void expire(std::int64_t id, const std::string& method, double timeout);
  // The end of a connection the I/O thread read from.
  void ended(int fd, std::uint64_t gen);

  const std::shared_ptr<TimeoutQueue> timeouts;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // rouses the I/O thread

  mutable std::mutex lock;  // fd, out, retired, pending, seq, generation
  int fd = -1;
  std::string out;           // request lines for fd not yet taken by the I/O thread
  std::vector<int> retired;  // replaced connections (shut down), for the I/O thread to close
  std::map<std::int64_t, Completion> pending;
  std::int64_t seq = 0;
  std::uint64_t generation = 0;

  mutable std::mutex handlersMu;
  EventHandler onEvent;
  DownHandler onDown;
  std::uint64_t unreportedDown = 0;  // generation whose end found no handler; 0: none

  std::atomic<std::uint64_t> heard{0};
  std::atomic<std::int64_t> heardAt{0};  // system clock, milliseconds
  void hear() {
    heardAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    ++heard;
  }
};

}  // namespace vornvale
