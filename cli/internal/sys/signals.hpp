// Signals that ask a program to stop (Ctrl-C, a service manager's SIGTERM),
// taken as a request instead of an abrupt end.
//
//   sys::SignalStop interrupt({SIGINT});
//   while (!interrupt.waitFor(every)) redraw();    // a loop that waits anyway
//
//   sys::SignalStop signals({SIGINT, SIGTERM});
//   signals.forward(stopSource);                   // a program busy elsewhere
//
// While the object lives the named signals no longer end the process: the
// handler only puts a byte in a pipe (nothing else is safe in a handler),
// which the waits watch. A signal that the starting program had blocked is
// unblocked, or it would never arrive. One object at a time per process; the
// earlier handlers and mask come back with its end.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <stop_token>
#include <thread>
#include <vector>

namespace vorn::sys {

class SignalStop {
 public:
  explicit SignalStop(std::initializer_list<int> signals);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // Waits for `d` to pass; true when a signal came first (or had come).
  bool waitFor(std::chrono::nanoseconds d) const;
  // Requests `stop` from a thread of its own when a signal comes. The thread
  // ends with the object (without requesting anything then).
  void forward(std::stop_source stop);

 private:
  struct Saved {
    int signal;
    struct sigaction action;
  };
  std::vector<Saved> saved_;
  sigset_t unblocked_{};  // the signals this object unblocked
  std::atomic<bool> closing_{false};
  std::thread forwarder_;
};

}  // namespace vorn::sys
