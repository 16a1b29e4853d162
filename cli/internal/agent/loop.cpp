// The background loop: renewal, and the change events for subscribers.
#include "cli/internal/agent/loop.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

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

  // The ticks' work (REST, the engine, the mount table) runs on a thread of
  // its own, so renewal never waits behind a tool. A tick that falls due
  // while a pass still runs is kept, once; missed ones are not made up.
  std::mutex tickMu;
  std::condition_variable tickWake;
  bool tickDue = false, ending = false;
  std::thread ticker([&] {
    for (;;) {
      {
        std::unique_lock lock(tickMu);
        tickWake.wait(lock, [&] { return tickDue || ending; });
        if (ending) return;
        tickDue = false;
      }
      publishTick(ctx);
    }
  });
  struct End {
    std::mutex& mu;
    std::condition_variable& wake;
    bool& ending;
    std::thread& thread;
    ~End() {
      {
        std::lock_guard lock(mu);
        ending = true;
      }
      wake.notify_all();
      thread.join();
    }
  } end{tickMu, tickWake, ending, ticker};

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
    {
      std::lock_guard lock(tickMu);
      tickDue = true;
    }
    tickWake.notify_one();
  }
}

void Agent::publishTick(const sys::Context& ctx) {
  if (subscriberCount() == 0) return;
  auto s = current();
  if (!s || !s->client) return;
  // Only a list is news of the volumes; any other answer publishes nothing.
  if (auto volumes = s->client->Get("/v1/volumes", {}, api::Shape::list(), ctx); volumes) {
    Publish(events::VolumesChanged, volumes->value_or(json()));
  }
  if (ctx.done()) return;
  if (auto vm = callLocal("vm.status", ctx); vm && *vm) Publish(events::VMChanged, **vm);
  if (ctx.done()) return;
  // Without the mount methods the list is empty. A mount table that did not
  // answer in time publishes nothing: the last list stands.
  auto mounts = callLocal("mount.state", ctx);
  if (!mounts)
    Publish(events::MountChanged, json::array());
  else if (*mounts)
    Publish(events::MountChanged, **mounts);
}

}  // namespace vorn::agent
