#include "desktop/macos/core/RPC.hpp"

#include "desktop/macos/core/RPCCore.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <thread>

#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/socket.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {
// ---- the client --------------------------------------------------------

namespace {

// JSON can hold no NaN or infinity; our writer would turn them into null.
bool finite(const Json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured())
    for (const auto& e : j)
      if (!finite(e)) return false;
  return true;
}

}  // namespace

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

bool noAnswer(const RPCError& e) {
  return e.message == kConnectionClosed || e.message.find(": no answer from the agent after ") != std::string::npos ||
         e.message.starts_with("no answer from the control plane within ");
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
  bool queued = false;
  {
    std::lock_guard lk(c.lock);
    // Without a connection the line would go nowhere: the call fails now,
    // known unsent, rather than waiting out its time for an answer that
    // cannot come. Registered and queued under one lock, lines never
    // interleave and a reply cannot find its id missing.
    if (c.fd >= 0) {
      queued = true;
      c.pending.emplace(id, std::move(done));
      rouse = c.out.empty();
      c.out += line;
    }
  }
  if (!queued) {
    done(std::unexpected(clientError(-32603, std::string(kUnsentNotConnected))));
    return;
  }
  if (rouse) c.wakeUp();
  c.timeouts->after(timeout, [weak = std::weak_ptr<Core>(core_), id, method, timeout] {
    if (auto core = weak.lock()) core->expire(id, method, timeout);
  });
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
