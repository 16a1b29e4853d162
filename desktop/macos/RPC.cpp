#include "desktop/macos/RPC.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <queue>
#include <thread>
#include <vector>

#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/socket.hpp"
#include "desktop/macos/Helpers.hpp"

namespace vornvale {

// ---- the background time-out queue -------------------------------------

namespace {

class TimerThread final : public TimeoutQueue {
 public:
  TimerThread() : thread_([this] { run(); }) {}

  void after(double seconds, std::function<void()> task) override {
    if (!(seconds > 0)) seconds = 0;  // negative and NaN: at once
    seconds = std::min(seconds, 1e9);  // about 31 years: beyond any caller's wait
    auto due = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    {
      std::lock_guard lk(mu_);
      tasks_.push(Task{due, seq_++, std::move(task)});
    }
    cv_.notify_one();
  }

 private:
  struct Task {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Task& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void run() {
    pthread_setname_np(pthread_self(), "io.vornvale.tmo");
    std::unique_lock lk(mu_);
    for (;;) {
      if (tasks_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto due = tasks_.top().due;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(const_cast<Task&>(tasks_.top()).fn);
      tasks_.pop();
      lk.unlock();
      fn();
      fn = nullptr;  // release what the task held outside the lock
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Task, std::vector<Task>, std::greater<Task>> tasks_;
  std::uint64_t seq_ = 0;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<TimeoutQueue> backgroundQueue() {
  // Lives until the process ends: reader threads and pending time-outs may
  // outlast every static destructor.
  static auto* q = new std::shared_ptr<TimeoutQueue>(std::make_shared<TimerThread>());
  return *q;
}

// ---- the client --------------------------------------------------------

RPC::RPC(std::shared_ptr<TimeoutQueue> timeouts) : timeouts_(std::move(timeouts)) {}

std::shared_ptr<RPC> RPC::make(std::shared_ptr<TimeoutQueue> timeouts) {
  return std::shared_ptr<RPC>(new RPC(std::move(timeouts)));
}

std::string RPC::socketPath() { return vorn::sys::SocketPath(); }

namespace {

RPCError clientError(std::int64_t code, std::string message) { return RPCError{code, std::move(message), {}}; }

// JSON can hold no NaN or infinity; our writer would turn them into null.
bool finite(const Json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured())
    for (const auto& e : j)
      if (!finite(e)) return false;
  return true;
}

// An integer member read strictly: integral numbers within the 64-bit range.
std::optional<std::int64_t> integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {  // (before is_number_integer, which includes it)
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != std::trunc(d) || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, RPCError> RPC::connect(const std::string& path) {
  // Non-blocking while it connects: an agent whose listen backlog is full
  // would otherwise hold the main thread inside connect (on Linux) until it
  // accepts. Such a connect fails at once, as it does on the Mac, and the
  // owner retries.
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return std::unexpected(clientError(-1, std::string("socket: ") + std::strerror(errno)));

  // The address of the platform the app ships on: a 104-byte path field.
  constexpr std::size_t kPathField = 104;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static_assert(sizeof(addr.sun_path) >= kPathField);
  if (path.size() + 1 > kPathField) {
    ::close(s);
    return std::unexpected(clientError(-1, "socket path too long"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(s);
    return std::unexpected(clientError(-1, "the Vornvale agent is not running (" + path + ")"));
  }
  // Connected: the reader and the writers use it blocking.
  if (int fl = ::fcntl(s, F_GETFL); fl < 0 || ::fcntl(s, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const std::string why = std::string("socket: ") + std::strerror(errno);
    ::close(s);
    return std::unexpected(clientError(-1, why));
  }
  // Trust the socket only when our own user serves it: anyone who could put
  // a socket at the path would otherwise see every call and its parameters.
  auto peer = vorn::sys::peerUid(s);
  if (!peer || *peer != ::getuid()) {
    ::close(s);
    return std::unexpected(clientError(-1, "the Vornvale agent socket belongs to another user (" + path + ")"));
  }

  std::uint64_t gen;
  {
    std::lock_guard lk(lock_);
    int old = fd_;
    fd_ = s;
    gen = ++generation_;
    // Shut the old connection down under the lock: its reader closes the
    // descriptor only after taking the lock, so the number cannot have been
    // reused by then.
    if (old >= 0) ::shutdown(old, SHUT_RDWR);
  }
  std::thread([self = shared_from_this(), s, gen] { self->readLoop(s, gen); }).detach();
  return {};
}

void RPC::call(const std::string& method, const Json& params, double timeout, Completion done) {
  std::int64_t id;
  {
    std::lock_guard lk(lock_);
    id = ++seq_;
  }
  Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  std::string line;
  bool ok = params.is_null() || params.is_object();
  if (ok && params.is_object() && !params.empty()) req["params"] = params;
  if (ok) ok = finite(req);
  if (ok) {
    try {
      line = req.dump();  // strict: invalid UTF-8 throws
    } catch (const Json::exception&) {
      ok = false;
    }
  }
  if (!ok) {
    done(std::unexpected(clientError(-32600, "bad params")));
    return;
  }
  line += '\n';
  {
    std::lock_guard lk(lock_);
    pending_.emplace(id, std::move(done));
    // A failed or short write is not reported: the call ends by its time-out
    // or by the end of the connection.
    std::size_t off = 0;
    while (fd_ >= 0 && off < line.size()) {
      ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  timeouts_->after(timeout, [self = shared_from_this(), id, method, timeout] { self->expire(id, method, timeout); });
}

void RPC::expire(std::int64_t id, const std::string& method, double timeout) {
  Completion done;
  {
    std::lock_guard lk(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    done = std::move(it->second);
    pending_.erase(it);
  }
  const std::int64_t n = saturatingInt(timeout);
  done(std::unexpected(
      clientError(-32000, method + ": no answer from the agent after " + std::to_string(n) + " s")));
}

RPCResult RPC::callAndWait(const std::string& method, const Json& params, double timeout) {
  auto p = std::make_shared<std::promise<RPCResult>>();
  auto f = p->get_future();
  call(method, params, timeout, [p](RPCResult r) { p->set_value(std::move(r)); });
  return f.get();
}

void RPC::readLoop(int fd, std::uint64_t gen) {
  pthread_setname_np(pthread_self(), "io.vornvale.rpc");  // "io.vornvale.rpc.read", cut to the 15-byte limit
  std::vector<char> buf(65536);
  std::string acc;
  std::size_t scanned = 0;  // bytes of acc already searched for a line feed
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    acc.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = acc.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = acc.size();
        break;
      }
      handle(std::string_view(acc).substr(start, nl - start));
      start = nl + 1;
      scanned = start;
    }
    if (start > 0) {
      acc.erase(0, start);
      scanned -= start;
    }
  }

  std::map<std::int64_t, Completion> failed;
  bool current = false;
  {
    std::lock_guard lk(lock_);
    current = gen == generation_;  // else a newer connection replaced this one
    if (current) {
      fd_ = -1;
      failed.swap(pending_);
    }
  }
  ::close(fd);
  for (auto& [id, done] : failed) done(std::unexpected(clientError(-32603, std::string(kConnectionClosed))));
  if (!current) return;
  DownHandler down;
  {
    std::lock_guard lk(handlersMu_);
    down = onDown_;
    if (!down) unreportedDown_ = gen;
  }
  if (down) down(std::string(kConnectionClosed));
}

void RPC::handle(std::string_view line) {
  Json msg = vorn::text::parseJSON(line).value_or(Json(Json::value_t::discarded));
  if (msg.is_discarded() || !msg.is_object()) return;

  if (const Json* ev = findMember(msg, "event"); ev && ev->is_string()) {
    EventHandler h;
    {
      std::lock_guard lk(handlersMu_);
      h = onEvent_;
    }
    if (!h) return;
    std::optional<Json> payload;
    if (const Json* r = findMember(msg, "result")) payload = *r;
    h(ev->get<std::string>(), payload);
    return;
  }

  auto id = integer(findMember(msg, "id"));
  if (!id) return;
  Completion done;
  {
    std::lock_guard lk(lock_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;  // timed out already, or never asked
    done = std::move(it->second);
    pending_.erase(it);
  }
  if (const Json* e = findMember(msg, "error"); e && e->is_object()) {
    RPCError err;
    err.code = integer(findMember(*e, "code")).value_or(-1);
    const Json* m = findMember(*e, "message");
    err.message = m && m->is_string() ? m->get<std::string>() : "error";
    err.status = integer(findMember(*e, "status"));
    done(std::unexpected(std::move(err)));
    return;
  }
  if (const Json* r = findMember(msg, "result")) {
    done(*r);
    return;
  }
  done(Json());
}

void RPC::setOnEvent(EventHandler h) {
  std::lock_guard lk(handlersMu_);
  onEvent_ = std::move(h);
}

void RPC::setOnDown(DownHandler h) {
  const std::uint64_t current = generation();
  DownHandler late;
  {
    std::lock_guard lk(handlersMu_);
    onDown_ = std::move(h);
    if (onDown_ && unreportedDown_ != 0) {
      if (unreportedDown_ == current) late = onDown_;
      unreportedDown_ = 0;
    }
  }
  if (late) late(std::string(kConnectionClosed));
}

bool RPC::isOpen() const {
  std::lock_guard lk(lock_);
  return fd_ >= 0;
}

std::uint64_t RPC::generation() const {
  std::lock_guard lk(lock_);
  return generation_;
}

std::size_t RPC::pendingCount() const {
  std::lock_guard lk(lock_);
  return pending_.size();
}

}  // namespace vornvale
