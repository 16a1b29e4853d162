#include "desktop/macos/RPC.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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
#include "cli/internal/text/ascii.hpp"
#include "desktop/macos/Helpers.hpp"

namespace vornvale {

// ---- the background time-out queue -------------------------------------

namespace {

class TimerThread final : public TimeoutQueue {
 public:
  TimerThread() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~TimerThread() override {
    {
      std::lock_guard lk(mu_);  // the thread reads the request under it
      thread_.request_stop();
    }
    cv_.notify_all();
  }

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

  void run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "io.vornvale.tmo");
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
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
  std::jthread thread_;  // last: stops and joins before the rest goes
};

}  // namespace

std::shared_ptr<TimeoutQueue> backgroundQueue() {
  // Lives until the process ends: reader threads and pending time-outs may
  // outlast every static destructor.
  static auto* q = new std::shared_ptr<TimeoutQueue>(std::make_shared<TimerThread>());
  return *q;
}

// ---- messages -----------------------------------------------------------

namespace {

bool has(std::string_view text, std::string_view part) {
  return vorn::text::asciiLower(text).find(vorn::text::asciiLower(part)) != std::string::npos;
}

// libcurl's reason for a failed transfer, in a person's words.
std::string reasonOf(std::string_view why) {
  static const std::pair<std::string_view, std::string_view> kReasons[] = {
      {"connection refused", "connection refused"},
      {"couldn't connect to server", "connection refused"},
      {"could not resolve host", "its name was not found"},
      {"couldn't resolve host", "its name was not found"},
      {"no route to host", "no route to it"},
      {"network is unreachable", "the network is unreachable"},
      {"timed out", "it did not answer in time"},
      {"ssl certificate", "its certificate is not trusted"},
      {"certificate verify", "its certificate is not trusted"},
      {"empty reply from server", "it closed the connection without answering"},
      {"connection reset", "the connection was reset"},
      {"recv failure", "the connection was reset"},
      {"send failure", "the connection was reset"},
  };
  for (const auto& [part, reason] : kReasons)
    if (has(why, part)) return std::string(reason);
  std::string out(why);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// Whole seconds of a duration written as the command line writes them
// ("30s", "1m5s", "1h0m0s"); nullopt for anything else.
std::optional<std::int64_t> secondsOf(std::string_view d) {
  std::int64_t total = 0, n = 0;
  bool digits = false;
  for (char c : d) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      digits = true;
      if (n > 1'000'000'000) return std::nullopt;
      continue;
    }
    if (!digits) return std::nullopt;
    if (c == 'h') total += n * 3600;
    else if (c == 'm') total += n * 60;
    else if (c == 's') total += n;
    else return std::nullopt;
    n = 0;
    digits = false;
  }
  if (digits) return std::nullopt;
  return total;
}

}  // namespace

std::string userMessage(std::string_view m) {
  // cannot reach <base>: <Method> "<url>": <why>
  constexpr std::string_view kReach = "cannot reach ";
  if (m.starts_with(kReach)) {
    std::string_view rest = m.substr(kReach.size());
    const auto colon = rest.find(": ");
    if (colon != std::string_view::npos) {
      std::string_view base = rest.substr(0, colon), tail = rest.substr(colon + 2);
      if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
      if (auto slash = base.find('/'); slash != std::string_view::npos) base = base.substr(0, slash);
      if (auto q = tail.find("\": "); q != std::string_view::npos) tail.remove_prefix(q + 3);
      return "Can't reach the service at " + std::string(base) + ": " + reasonOf(tail);
    }
  }
  // no answer from the control plane within <d> for <METHOD> <path>. <next step>
  constexpr std::string_view kSilent = "no answer from the control plane within ";
  if (m.starts_with(kSilent)) {
    std::string_view rest = m.substr(kSilent.size());
    if (auto sp = rest.find(' '); sp != std::string_view::npos)
      if (auto secs = secondsOf(rest.substr(0, sp)))
        return "the service has not answered for " + std::to_string(*secs) + " s";
  }
  return std::string(m);
}

// ---- the client --------------------------------------------------------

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

struct RPC::Core {
  explicit Core(std::shared_ptr<TimeoutQueue> t) : timeouts(std::move(t)) {}
  ~Core() {
    if (wake >= 0) ::close(wake);
  }

  void wakeUp() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void run(std::stop_token stop);
  void handle(std::string_view line);
  void expire(std::int64_t id, const std::string& method, double timeout);
  // The end of a connection the I/O thread read from.
  void ended(int fd, std::uint64_t gen);

  const std::shared_ptr<TimeoutQueue> timeouts;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // rouses the I/O thread

  mutable std::mutex lock;  // fd, out, retired, pending, seq, generation
  int fd = -1;
  std::string out;           // request lines for fd not yet taken by the I/O thread
  std::vector<int> retired;  // replaced connections (shut down), for the I/O thread to close
  std::map<std::int64_t, Completion> pending;
  std::int64_t seq = 0;
  std::uint64_t generation = 0;

  mutable std::mutex handlersMu;
  EventHandler onEvent;
  DownHandler onDown;
  std::uint64_t unreportedDown = 0;  // generation whose end found no handler; 0: none

  std::atomic<std::uint64_t> heard{0};
  std::atomic<std::int64_t> heardAt{0};  // system clock, milliseconds
  void hear() {
    heardAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    ++heard;
  }
};

RPC::RPC(std::shared_ptr<TimeoutQueue> timeouts) : core_(std::make_shared<Core>(std::move(timeouts))) {
  io_ = std::jthread([core = core_](std::stop_token stop) { core->run(stop); });
}

RPC::~RPC() {
  io_.request_stop();
  core_->wakeUp();
  // The last reference dropped by one of the I/O thread's own completions
  // cannot wait for that thread: the background queue joins it instead (the
  // thread keeps what it uses alive and ends as soon as it returns).
  if (io_.get_id() == std::this_thread::get_id())
    backgroundQueue()->after(0, [t = std::make_shared<std::jthread>(std::move(io_))] {});
}

std::shared_ptr<RPC> RPC::make(std::shared_ptr<TimeoutQueue> timeouts) {
  return std::shared_ptr<RPC>(new RPC(std::move(timeouts)));
}

std::string RPC::socketPath() { return vorn::sys::SocketPath(); }

std::expected<void, RPCError> RPC::connect(const std::string& path) {
  // Non-blocking while it connects: an agent whose listen backlog is full
  // would otherwise hold the main thread inside connect (on Linux) until it
  // accepts. Such a connect fails at once, as it does on the Mac, and the
  // owner retries. The socket stays non-blocking: only the I/O thread reads
  // and writes it, when poll says it can.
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
  // Trust the socket only when our own user serves it: anyone who could put
  // a socket at the path would otherwise see every call and its parameters.
  auto peer = vorn::sys::peerUid(s);
  if (!peer || *peer != ::getuid()) {
    ::close(s);
    return std::unexpected(clientError(-1, "the Vornvale agent socket belongs to another user (" + path + ")"));
  }

  {
    std::lock_guard lk(core_->lock);
    // The old connection ends here: its unsent lines go with it, and the
    // I/O thread closes it (it may still be polling the number).
    if (core_->fd >= 0) {
      ::shutdown(core_->fd, SHUT_RDWR);
      core_->retired.push_back(core_->fd);
    }
    core_->fd = s;
    core_->out.clear();
    ++core_->generation;
  }
  core_->hear();
  core_->wakeUp();
  return {};
}

void RPC::call(const std::string& method, const Json& params, double timeout, Completion done) {
  Core& c = *core_;
  std::int64_t id;
  {
    std::lock_guard lk(c.lock);
    id = ++c.seq;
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
  bool rouse = false;
  {
    std::lock_guard lk(c.lock);
    c.pending.emplace(id, std::move(done));
    // Without a connection the line goes nowhere: the call ends by its
    // time-out. Registered and queued under one lock, lines never interleave
    // and a reply cannot find its id missing.
    if (c.fd >= 0) {
      rouse = c.out.empty();
      c.out += line;
    }
  }
  if (rouse) c.wakeUp();
  c.timeouts->after(timeout, [weak = std::weak_ptr<Core>(core_), id, method, timeout] {
    if (auto core = weak.lock()) core->expire(id, method, timeout);
  });
}

void RPC::Core::expire(std::int64_t id, const std::string& method, double timeout) {
  Completion done;
  {
    std::lock_guard lk(lock);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    done = std::move(it->second);
    pending.erase(it);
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

// The I/O thread: one connection at a time (the current one), read whenever
// it has bytes and written whenever it takes them; never blocked on it.
void RPC::Core::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "io.vornvale.rpc");
  std::vector<char> buf(65536);
  int cur = -1;            // the connection being read
  std::uint64_t curGen = 0;
  std::string acc;         // its unfinished lines
  std::size_t scanned = 0; // bytes of acc already searched for a line feed
  std::string sending;     // its lines taken from `out`, not yet all written
  std::size_t sent = 0;
  while (!stop.stop_requested()) {
    std::vector<int> done;
    bool more = false;
    {
      std::lock_guard lk(lock);
      done.swap(retired);
      if (fd != cur) {
        cur = fd;
        curGen = generation;
        acc.clear();
        scanned = 0;
        sending.clear();
        sent = 0;
      }
      if (cur >= 0 && sending.empty()) {
        sending.swap(out);
        sent = 0;
      }
      more = !sending.empty();
    }
    for (int d : done) ::close(d);

    pollfd p[2] = {{wake, POLLIN, 0}, {cur, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0}};
    if (::poll(p, cur >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      std::uint64_t n;
      (void)!::read(wake, &n, sizeof n);
    }
    if (cur < 0) continue;

    if (more && (p[1].revents & POLLOUT)) {
      while (sent < sending.size()) {
        ssize_t n = ::send(cur, sending.data() + sent, sending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          // Not reported: the calls end by their time-outs, or by the end
          // of the connection that the read side sees.
          sent = sending.size();
          break;
        }
        if (n <= 0) break;  // full for now
        sent += static_cast<std::size_t>(n);
      }
      if (sent == sending.size()) {
        sending.clear();
        sent = 0;
      }
    }
    if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    bool end = false;
    for (;;) {
      ssize_t n = ::recv(cur, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        end = true;
        break;
      }
      hear();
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
      if (static_cast<std::size_t>(n) < buf.size()) break;  // drained for now
    }
    if (end) {
      ended(cur, curGen);
      cur = -1;
      acc.clear();
      scanned = 0;
      sending.clear();
      sent = 0;
    }
  }
  // Stopping: the client is gone; close what is still open.
  std::lock_guard lk(lock);
  for (int d : retired) ::close(d);
  retired.clear();
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void RPC::Core::ended(int endedFd, std::uint64_t gen) {
  std::map<std::int64_t, Completion> failed;
  bool current = false;
  {
    std::lock_guard lk(lock);
    current = gen == generation && fd == endedFd;  // else a newer connection replaced this one
    if (current) {
      fd = -1;
      out.clear();
      failed.swap(pending);
      ::close(endedFd);
    }
    // A replaced one is in `retired` and closed there.
  }
  for (auto& [id, done] : failed) done(std::unexpected(clientError(-32603, std::string(kConnectionClosed))));
  if (!current) return;
  DownHandler down;
  {
    std::lock_guard lk(handlersMu);
    down = onDown;
    if (!down) unreportedDown = gen;
  }
  if (down) down(std::string(kConnectionClosed));
}

void RPC::Core::handle(std::string_view line) {
  Json msg = vorn::text::parseJSON(line).value_or(Json(Json::value_t::discarded));
  if (msg.is_discarded() || !msg.is_object()) return;

  if (const Json* ev = findMember(msg, "event"); ev && ev->is_string()) {
    EventHandler h;
    {
      std::lock_guard lk(handlersMu);
      h = onEvent;
    }
    if (!h) return;
    std::optional<Json> payload;
    if (Json* r = const_cast<Json*>(findMember(msg, "result"))) payload = std::move(*r);
    h(ev->get<std::string>(), payload);
    return;
  }

  auto id = integer(findMember(msg, "id"));
  if (!id) return;
  Completion done;
  {
    std::lock_guard lk(lock);
    auto it = pending.find(*id);
    if (it == pending.end()) return;  // timed out already, or never asked
    done = std::move(it->second);
    pending.erase(it);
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
  // A large reply (a long volume list) is moved, not copied.
  if (Json* r = const_cast<Json*>(findMember(msg, "result"))) {
    done(std::move(*r));
    return;
  }
  done(Json());
}

void RPC::setOnEvent(EventHandler h) {
  std::lock_guard lk(core_->handlersMu);
  core_->onEvent = std::move(h);
}

void RPC::setOnDown(DownHandler h) {
  const std::uint64_t current = generation();
  DownHandler late;
  {
    std::lock_guard lk(core_->handlersMu);
    core_->onDown = std::move(h);
    if (core_->onDown && core_->unreportedDown != 0) {
      if (core_->unreportedDown == current) late = core_->onDown;
      core_->unreportedDown = 0;
    }
  }
  if (late) late(std::string(kConnectionClosed));
}

bool RPC::isOpen() const {
  std::lock_guard lk(core_->lock);
  return core_->fd >= 0;
}

std::uint64_t RPC::generation() const {
  std::lock_guard lk(core_->lock);
  return core_->generation;
}

std::uint64_t RPC::heard() const { return core_->heard.load(); }

std::chrono::system_clock::time_point RPC::heardAt() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(core_->heardAt.load()));
}

std::size_t RPC::pendingCount() const {
  std::lock_guard lk(core_->lock);
  return core_->pending.size();
}

}  // namespace vornvale
