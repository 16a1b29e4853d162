/*
 * Runs a program within the shorter of its own time-out and the caller's remaining time, and
 * counts the runs in progress in one process-wide record. Each run's stop token is fed by both the
 * caller and that record, so endTools can cancel them all and then wait for the count to reach
 * zero.
 */
#include "cli/internal/agent/tools.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

namespace vorn::agent {

namespace {

// The tools running now, and the switch that ends them all.
struct Running {
  std::mutex mu;
  std::condition_variable none;
  size_t count = 0;
  std::stop_source ending;
};

Running& running() {
  static Running* r = new Running;  // never destroyed: threads may still run tools at exit
  return *r;
}

}  // namespace

sys::Result<ToolRun> runTool(const sys::Context& ctx, sys::RunOptions opts, std::chrono::milliseconds timeout,
                             size_t outputLimit) {
  const std::string program = opts.argv.empty() ? std::string("the tool") : opts.argv[0];
  const auto start = sys::Context::Clock::now();
  std::chrono::milliseconds allowed = timeout;
  if (ctx.deadline) {
    // With 10 s left and kStopOverrun at 3 s, 7 s remain, so a 15 s time-out shrinks to 7 s.
    auto left = std::chrono::floor<std::chrono::milliseconds>(*ctx.deadline - start - kStopOverrun);
    if (left <= std::chrono::milliseconds::zero())
      return sys::fail(program + ": not run: the time of the call is used up");
    allowed = std::min(allowed, left);
  }
  Running& r = running();
  {
    std::lock_guard lock(r.mu);
    // Checked and counted under one lock, so endTools either sees this run in the count or has
    // already barred it.
    if (r.ending.stop_requested()) return sys::fail(program + ": the agent is ending");
    ++r.count;
  }
  // Cancelled with the caller's context or with the agent, whichever comes first.
  std::stop_source both;
  std::stop_callback byCaller(ctx.stop, [&both] { both.request_stop(); });
  std::stop_callback byAgent(r.ending.get_token(), [&both] { both.request_stop(); });
  sys::Context c{both.get_token(), start + allowed};
  opts.outputLimit = outputLimit;
  auto res = sys::run(c, opts);
  {
    std::lock_guard lock(r.mu);
    if (--r.count == 0) r.none.notify_all();
  }
  if (!res) return sys::fail(std::move(res.error()));
  ToolRun out;
  static_cast<sys::RunResult&>(out) = std::move(*res);
  out.allowed = allowed;
  return out;
}

void endTools(std::chrono::milliseconds wait) {
  Running& r = running();
  std::unique_lock lock(r.mu);
  r.ending.request_stop();
  r.none.wait_for(lock, wait, [&] { return r.count == 0; });
}

}  // namespace vorn::agent
