// The background loop: renewal, and the change events for subscribers.
#include "cli/internal/agent/loop.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "cli/internal/agent/agent.hpp"

namespace vorn::agent {

namespace {

using Clock = std::chrono::steady_clock;

// Moves a periodic deadline on after it fired. Like a ticker whose channel
// holds one tick: when work overran the period, one tick is due at once and
// the others are dropped, not made up.
void moveOn(Clock::time_point& next, Clock::duration period) {
  next += period;
  auto now = Clock::now();
  if (next + period <= now) next += ((now - next) / period) * period;
}

}  // namespace

void Agent::Background(const sys::Context& ctx, std::chrono::milliseconds tick, std::chrono::milliseconds renewEvery) {
  tick = std::max(tick, std::chrono::milliseconds(1));
  renewEvery = std::max(renewEvery, std::chrono::milliseconds(1));

  std::mutex mu;
  std::condition_variable_any wake;
  auto start = Clock::now();
  Clock::time_point nextTick = start + tick, nextRenew = start + renewEvery;

  renewIfDue(ctx);
  for (const auto& task : startTasks_)
    if (!spawn([task, ctx] { task(ctx); })) log_->print("cannot start a thread for the background work");

  for (;;) {
    {
      std::unique_lock lock(mu);
      auto until = std::min(nextTick, nextRenew);
      if (ctx.deadline) until = std::min(until, *ctx.deadline);
      wake.wait_until(lock, ctx.stop, until, [] { return false; });
    }
    if (ctx.done()) return;
    auto now = Clock::now();
    if (now >= nextRenew) {
      renewIfDue(ctx);
      moveOn(nextRenew, renewEvery);
      continue;
    }
    if (now < nextTick) continue;
    moveOn(nextTick, tick);

    if (subscriberCount() == 0) continue;
    auto s = current();
    if (!s || !s->client) continue;
    if (auto volumes = s->client->Get("/v1/volumes", {}, ctx); volumes)
      Publish(events::VolumesChanged, volumes->value_or(json()));
    if (ctx.done()) return;
    if (auto vm = callLocal("vm.status", ctx); vm && *vm) Publish(events::VMChanged, **vm);
    if (ctx.done()) return;
    // The mount list never fails; without the mount methods it is empty.
    json mounts = json::array();
    if (auto m = callLocal("mount.state", ctx); m && *m) mounts = std::move(**m);
    Publish(events::MountChanged, mounts);
  }
}

}  // namespace vorn::agent
