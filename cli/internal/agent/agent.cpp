#include "cli/internal/agent/agent.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/internal/agent/threads.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/agent/tools.hpp"
#include "cli/internal/text/duration.hpp"
#include "cli/internal/sys/buildfacts.hpp"
#include "cli/internal/sys/env.hpp"
#include "cli/internal/sys/path.hpp"

namespace vorn::agent {

namespace {

// Read by every agent.version without a lock: the build's, unless a test
// stores another. Every text stays for good, as a reader may still hold an
// old one.
std::mutex versionsMu;
std::deque<std::string> versions{sys::buildFacts().version};
std::atomic<const std::string*> currentVersion{&versions.front()};

}  // namespace

std::string version() { return versionText(); }

const std::string& versionText() { return *currentVersion.load(std::memory_order_acquire); }

void setVersion(std::string v) {
  std::lock_guard lock(versionsMu);
  versions.push_back(std::move(v));
  currentVersion.store(&versions.back(), std::memory_order_release);
}

const std::string& socketPathOfThread() {
  // The same inputs give the same path, so each thread keeps the last answer
  // for as long as they stay the same.
  struct Last {
    sys::SocketPathInputs inputs;
    std::string path;
    bool set = false;
  };
  thread_local Last last;
  sys::SocketPathInputs now = sys::socketPathInputs();
  if (!last.set || now != last.inputs) {
    last.path = sys::socketPathFrom(now);
    last.inputs = std::move(now);
    last.set = true;
  }
  return last.path;
}

Agent::Agent(Options opts, std::shared_ptr<Logger> log) : Agent(nullptr, std::move(opts), std::move(log)) {}

Agent::Agent(std::shared_ptr<TokenStore> store, Options opts, std::shared_ptr<Logger> log)
    : store_(std::move(store)),
      log_(log ? std::move(log) : Logger::discard()),
      options_(std::move(opts)),
      threads_(std::make_unique<Threads>()) {
  fillLocals();
}

Agent::~Agent() {
  auto& t = *threads_;
  std::list<std::jthread> ended;
  {
    std::unique_lock lock(t.mu);
    t.closing = true;
    t.ready.notify_all();
    t.done.wait(lock, [&] { return t.threads == 0; });
    ended.swap(t.ended);
  }
  // Each has left its loop; joining waits for the last instructions of each.
  for (auto& th : ended) th.join();
}

void Agent::registerLocal(std::string name, LocalHandler handler, bool atHand) {
  if (auto it = localIndex_.find(name); it != localIndex_.end()) {
    locals_[it->second].handler = std::move(handler);
    locals_[it->second].atHand = atHand;
    locals_[it->second].text = nullptr;
    locals_[it->second].limit = std::nullopt;
    return;
  }
  localIndex_.emplace(name, locals_.size());
  locals_.push_back({std::move(name), std::move(handler), atHand, nullptr});
}

void Agent::limitLocal(const std::string& name, std::chrono::milliseconds limit) {
  if (auto it = localIndex_.find(name); it != localIndex_.end()) locals_[it->second].limit = limit;
}

std::optional<std::chrono::milliseconds> Agent::localLimit(const std::string& name) const {
  auto it = localIndex_.find(name);
  return it == localIndex_.end() ? std::nullopt : locals_[it->second].limit;
}

sys::Result<json> Agent::runLocal(const Local& local, const sys::Context& ctx, const json& params) {
  if (!local.limit) return local.handler(ctx, params);
  const auto limitEnd = sys::Context::Clock::now() + *local.limit;
  sys::Context call = ctx.withTimeout(*local.limit);
  auto r = local.handler(call, params);
  if (r || ctx.cancelled()) return r;
  // Its own time ran out (not its caller's, which may end sooner): its tools
  // were stopped kStopOverrun before the end, its requests cut at it.
  if (sys::Context::Clock::now() < limitEnd - kStopOverrun) return r;
  return sys::fail(localError(fmt::format("{} did not finish within {}, so it was stopped: {}", local.name,
                                          text::formatDuration(*local.limit), r.error().text())));
}

void Agent::onBackgroundStart(std::function<void(const sys::Context&)> task) { startTasks_.push_back(std::move(task)); }

std::vector<std::string> Agent::localNames() const {
  std::vector<std::string> out;
  out.reserve(locals_.size());
  for (const auto& l : locals_) out.push_back(l.name);
  return out;
}

std::shared_ptr<const Session> Agent::current() const {
  std::lock_guard lock(mu_);
  return session_;
}

void Agent::replaceSession(std::shared_ptr<const Session> s) {
  std::lock_guard lock(mu_);
  session_ = std::move(s);
}

void Agent::subscribe(const std::shared_ptr<Subscriber>& s) {
  if (!s) return;
  std::lock_guard lock(mu_);
  // A connection shuts down before it leaves the set, so one that is already
  // closed here would never leave it.
  if (!s->closed()) subs_.insert(s);
}

void Agent::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mu_);
  subs_.erase(s);
}

size_t Agent::subscriberCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void Agent::Publish(std::string_view event, const json& payload) {
  std::vector<std::shared_ptr<Subscriber>> to;
  {
    std::lock_guard lock(mu_);
    to.assign(subs_.begin(), subs_.end());
  }
  if (to.empty()) return;
  Response r;
  r.Result = payload;
  r.Event = std::string(event);
  std::string line = encodeResponse(r);
  line += '\n';
  // Never waits: each connection's writer takes what its socket does not at
  // once, and a connection that falls too far behind is cut off.
  for (const auto& s : to)
    if (!s->post(line)) unsubscribe(s);
}

json Agent::methodsList() const {
  json out = json::array();
  for (const Route& r : routes()) {
    json params = json::array();
    for (auto p : r.params) params.push_back(std::string(p));
    out.push_back({{"name", std::string(r.name)},
                   {"http", std::string(r.verb)},
                   {"path", std::string(r.path)},
                   {"params", std::move(params)},
                   {"admin", r.admin}});
  }
  for (const auto& l : locals_) out.push_back({{"name", l.name}, {"local", true}});
  return out;
}

size_t Agent::liveThreads() const {
  std::lock_guard lock(threads_->mu);
  return threads_->busy;
}

void Agent::workerLoop(Threads* t, std::list<std::jthread>::iterator self, std::function<void()> work) {
  std::unique_lock lock(t->mu);
  for (;;) {
    lock.unlock();
    work();
    work = nullptr;  // drop what the work held before the agent may go away
    lock.lock();
    --t->busy;
    t->done.notify_all();
    ++t->idle;
    bool got = t->ready.wait_for(lock, Agent::kIdleThread, [&] { return !t->handoff.empty() || t->closing; });
    --t->idle;
    if (!got || t->handoff.empty()) break;
    work = std::move(t->handoff.back());
    t->handoff.pop_back();
  }
  // Handed over for joining; nothing of the agent is touched after this.
  t->ended.splice(t->ended.end(), t->workers, self);
  --t->threads;
  t->done.notify_all();
}

bool Agent::spawn(std::function<void()> f) {
  auto& t = *threads_;
  std::list<std::jthread> ended;
  {
    std::lock_guard lock(t.mu);
    ended.swap(t.ended);
    ++t.busy;
    if (t.idle > t.handoff.size()) {
      t.handoff.push_back(std::move(f));
      t.ready.notify_one();
    } else {
      ++t.threads;
      auto self = t.workers.emplace(t.workers.end());
      try {
        // Started under the lock: the thread's first use of it waits until
        // its own place in `workers` is filled.
        *self = std::jthread(workerLoop, &t, self, std::move(f));
      } catch (const std::system_error&) {
        t.workers.erase(self);
        --t.threads;
        --t.busy;
        t.done.notify_all();
        return false;
      }
    }
  }
  for (auto& th : ended) th.join();
  return true;
}

}  // namespace vorn::agent
