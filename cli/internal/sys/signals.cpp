#include "cli/internal/sys/signals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>

namespace vorn::sys {

namespace {

// The pipe the handler writes to: [0] read, [1] write; -1 while no object lives.
int gPipe[2] = {-1, -1};

extern "C" void noteSignal(int) {
  int saved = errno;
  char one = 1;
  (void)!::write(gPipe[1], &one, 1);
  errno = saved;
}

// Waits up to `ms` (-1: for ever) for the pipe; true when it holds a byte.
bool readable(int ms) {
  pollfd p{gPipe[0], POLLIN, 0};
  int r = ::poll(&p, 1, ms);
  if (r > 0) return true;
  if (r < 0 && errno != EINTR && ms > 0) {
    // Without the pipe the signal still ends the program by default.
    ::usleep(static_cast<useconds_t>(std::min(ms, 1000)) * 1000);
  }
  return false;
}

}  // namespace

SignalStop::SignalStop(std::initializer_list<int> signals) {
  sigemptyset(&unblocked_);
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    gPipe[0] = gPipe[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = noteSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : signals) {
    Saved s{sig, {}};
    if (::sigaction(sig, &sa, &s.action) != 0) continue;
    saved_.push_back(s);
    sigaddset(&wanted, sig);
  }
  sigset_t before;
  if (::pthread_sigmask(SIG_UNBLOCK, &wanted, &before) == 0)
    for (const Saved& s : saved_)
      if (sigismember(&before, s.signal) == 1) sigaddset(&unblocked_, s.signal);
}

SignalStop::~SignalStop() {
  if (forwarder_.joinable()) {
    closing_ = true;
    noteSignal(0);
    forwarder_.join();
  }
  ::pthread_sigmask(SIG_BLOCK, &unblocked_, nullptr);
  for (const Saved& s : saved_) ::sigaction(s.signal, &s.action, nullptr);
  for (int& fd : gPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool SignalStop::waitFor(std::chrono::nanoseconds d) const {
  using Clock = std::chrono::steady_clock;
  // Counted down from the start: the clock plus a wait near the largest
  // duration would not fit.
  const auto start = Clock::now();
  for (;;) {
    const auto elapsed = Clock::now() - start;
    if (elapsed >= d) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(d - elapsed).count();
    if (readable(static_cast<int>(std::min<long long>(left, 1 << 30)))) return true;
  }
}

void SignalStop::forward(std::stop_source stop) {
  if (gPipe[0] < 0 || forwarder_.joinable()) return;
  forwarder_ = std::thread([this, stop]() mutable {
    while (!readable(-1)) {
    }
    if (!closing_) stop.request_stop();
  });
}

}  // namespace vorn::sys
