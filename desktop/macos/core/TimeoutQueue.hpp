// Where the desktop app schedules work for later off the main thread: the
// agent client's call time-outs, and the scheduler's background tasks.
#pragma once

#include <functional>
#include <memory>

namespace vornvale {

// Where call time-outs are scheduled: runs each task once, `seconds` from
// now, on a thread other than the caller's.
class TimeoutQueue {
 public:
  virtual ~TimeoutQueue() = default;
  virtual void after(double seconds, std::function<void()> task) = 0;
};

// The process-wide background queue (one thread, earliest task first).
std::shared_ptr<TimeoutQueue> backgroundQueue();

}  // namespace vornvale
