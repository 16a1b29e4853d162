// Waiting that a context can cut short.
#pragma once

#include <condition_variable>
#include <mutex>

#include "cli/internal/sys/context.hpp"

namespace vorn::sys {

// Waits `d`, or less when ctx is cancelled or its deadline comes first.
// False when ctx is done.
inline bool sleepFor(const Context& ctx, Context::Clock::duration d) {
  // A wait too long for the clock (centuries) ends at its last moment.
  const auto now = Context::Clock::now();
  auto until = d > Context::Clock::time_point::max() - now ? Context::Clock::time_point::max() : now + d;
  if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, ctx.stop, until, [] { return false; });
  return !ctx.done();
}

}  // namespace vorn::sys
