/*
 * Exercises SignalStop with real signals raised in the test's own thread. Since raise returns only
 * after the handler has run, the pipe already holds its byte when the wait begins. Handlers and
 * signal masks outlive a test, so the first two put back what they changed.
 */
#include "cli/internal/sys/signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <stop_token>

namespace vorn::sys {
namespace {

using namespace std::chrono_literals;

int gEarlier = 0;
extern "C" void earlierHandler(int) { ++gEarlier; }

TEST(SignalStop, ASignalEndsTheWaitAndTheEarlierHandlerComesBack) {
  struct sigaction sa {}, before {};
  sa.sa_handler = earlierHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &before), 0);
  gEarlier = 0;
  {
    SignalStop stop({SIGUSR1});
    EXPECT_FALSE(stop.waitFor(10ms));
    ::raise(SIGUSR1);
    EXPECT_TRUE(stop.waitFor(1h));
    EXPECT_EQ(gEarlier, 0);
  }
  ::raise(SIGUSR1);
  EXPECT_EQ(gEarlier, 1);
  ::sigaction(SIGUSR1, &before, nullptr);
}

TEST(SignalStop, ABlockedSignalIsUnblockedAndBlockedAgain) {
  sigset_t usr;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr, nullptr), 0);
  {
    SignalStop stop({SIGUSR2});
    ::raise(SIGUSR2);
    EXPECT_TRUE(stop.waitFor(1h));
  }
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
  ::pthread_sigmask(SIG_UNBLOCK, &usr, nullptr);
}

TEST(SignalStop, ForwardRequestsTheStopOnlyForASignal) {
  // The destructor wakes the forwarding thread with a byte of its own and joins it, so by the
  // check below that thread has ended.
  std::stop_source quiet;
  { SignalStop stop({SIGUSR1}); stop.forward(quiet); }
  EXPECT_FALSE(quiet.stop_requested());

  std::stop_source stopped;
  SignalStop stop({SIGUSR1});
  stop.forward(stopped);
  ::raise(SIGUSR1);
  // Gives the forwarding thread up to a minute: 6000 rounds of 10 ms.
  for (int i = 0; i < 6000 && !stopped.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped.stop_requested());
}

}  // namespace
}  // namespace vorn::sys
