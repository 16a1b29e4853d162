#include "cli/internal/agent/tools.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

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

sys::Result<sys::RunResult> runTool(const sys::Context& ctx, sys::RunOptions opts, std::chrono::milliseconds timeout,
                                    size_t outputLimit) {
  Running& r = running();
  {
    std::lock_guard lock(r.mu);
    if (r.ending.stop_requested()) return sys::fail(opts.argv.empty() ? "the agent is ending" : opts.argv[0] + ": the agent is ending");
    ++r.count;
  }
  // Cancelled with the caller's context or with the agent, whichever comes first.
  std::stop_source both;
  std::stop_callback byCaller(ctx.stop, [&both] { both.request_stop(); });
  std::stop_callback byAgent(r.ending.get_token(), [&both] { both.request_stop(); });
  sys::Context c = sys::Context{both.get_token(), ctx.deadline}.withTimeout(timeout);
  opts.outputLimit = outputLimit;
  auto res = sys::run(c, opts);
  std::lock_guard lock(r.mu);
  if (--r.count == 0) r.none.notify_all();
  return res;
}

void endTools(std::chrono::milliseconds wait) {
  Running& r = running();
  std::unique_lock lock(r.mu);
  r.ending.request_stop();
  r.none.wait_for(lock, wait, [&] { return r.count == 0; });
}

}  // namespace vorn::agent
