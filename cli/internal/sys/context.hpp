// Cancellation and deadlines for everything that blocks.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace vorn::sys {

struct Context {
  using Clock = std::chrono::steady_clock;

  std::stop_token stop{};                         // cancelled when stop is requested
  std::optional<Clock::time_point> deadline{};    // absent: no deadline

  bool cancelled() const { return stop.stop_requested(); }
  bool expired() const { return deadline && Clock::now() >= *deadline; }
  bool done() const { return cancelled() || expired(); }

  // Time left before the deadline (nullopt when there is none; zero when past).
  std::optional<Clock::duration> remaining() const {
    if (!deadline) return std::nullopt;
    auto left = *deadline - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

  // A copy with a deadline no later than now + d.
  Context withTimeout(Clock::duration d) const {
    Context c = *this;
    auto t = Clock::now() + d;
    if (!c.deadline || t < *c.deadline) c.deadline = t;
    return c;
  }
};

// Why a context is done, as text: "context canceled" when it was cancelled,
// otherwise "context deadline exceeded".
inline const char* contextErrorText(const Context& c) {
  return c.cancelled() ? "context canceled" : "context deadline exceeded";
}

}  // namespace vorn::sys
