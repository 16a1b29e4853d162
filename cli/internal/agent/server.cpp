// The agent socket: preparing and serving it. One thread per connection reads
// its requests and answers those at hand itself; each request that waits on
// a tool or the network runs on a thread of its own (at most kSlots of one
// connection at once).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/agent/threads.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/folder.hpp"
#include "cli/internal/sys/socket.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::agent {

namespace {

constexpr size_t kMaxLine = 8 * 1024 * 1024 - 1;  // a line and its line feed fit in 8 MiB
constexpr ptrdiff_t kSlots = 16;                  // requests of one connection running at once

bool sameFile(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

// ---- Subscriber ------------------------------------------------------------

namespace {

enum class WriteEnd { Done, Stalled, Failed };

// Everything goes out in pieces of at most kSendPiece bytes. The kernel
// gives a piece's room back only once the peer has read all of it, and
// tells a writer there is room only once much of the buffer is free: with
// small pieces, tried again every kRetryEvery, a peer that takes a little
// at a time is seen taking it, and only one that takes nothing stalls.
constexpr size_t kSendPiece = 2048;
constexpr auto kRetryEvery = std::chrono::milliseconds(100);

// Sends what the socket takes now, piece by piece: the bytes sent, or -1
// with errno when the connection failed.
ssize_t sendNow(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, std::min(data.size() - sent, kSendPiece), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    break;
  }
  return static_cast<ssize_t>(sent);
}

// Writes all of `data` to the non-blocking use of `fd`, giving up when the
// peer takes nothing for Subscriber::kWriteTimeout (however long the whole
// takes while it keeps reading) or the connection fails.
WriteEnd writeWhole(int fd, std::string_view data) {
  using Clock = std::chrono::steady_clock;
  auto lastProgress = Clock::now();
  while (!data.empty()) {
    ssize_t n = sendNow(fd, data);
    if (n < 0) return WriteEnd::Failed;
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      lastProgress = Clock::now();
      continue;
    }
    auto left = lastProgress + Subscriber::kWriteTimeout - Clock::now();
    if (left <= Clock::duration::zero()) return WriteEnd::Stalled;
    pollfd p{fd, POLLOUT, 0};
    auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kRetryEvery);
    if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return WriteEnd::Failed;
  }
  return WriteEnd::Done;
}

}  // namespace

Subscriber::Subscriber(int fd, std::shared_ptr<Logger> log) : fd_(fd), log_(std::move(log)) {}

Subscriber::~Subscriber() {
  {
    std::lock_guard lock(mu_);
    if (!closed_.load()) closeLocked();
  }
  // The writer is gone before its descriptor closes.
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

bool Subscriber::send(std::string_view line) { return send(std::string(line)); }

bool Subscriber::send(std::string&& msg) {
  msg += '\n';
  return enqueue(msg, true);
}

bool Subscriber::sendLines(std::string_view msg) { return enqueue(msg, true); }

bool Subscriber::post(std::string_view msg) { return enqueue(msg, false); }

void Subscriber::closeLocked() {
  closed_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  queue_.clear();
  pending_ = 0;
  room_.notify_all();
  wake_.notify_all();
}

bool Subscriber::enqueue(std::string_view msg, bool wait) {
  std::unique_lock lock(mu_);
  if (closed_.load()) return false;
  if (wait) {
    room_.wait(lock, [&] { return closed_.load() || pending_ < kQueueLimit; });
    if (closed_.load()) return false;
  } else if (pending_ > 0 && pending_ + msg.size() > kQueueLimit) {
    closeLocked();
    lock.unlock();
    if (log_)
      log_->printf("closed a connection that fell more than {} MiB behind in reading; its unsent replies and events "
                   "are dropped",
                   kQueueLimit >> 20);
    return false;
  }
  // Nothing waiting before it: most messages go out whole at once.
  if (queue_.empty() && !writing_) {
    ssize_t n = sendNow(fd_, msg);
    if (n == static_cast<ssize_t>(msg.size())) return true;
    if (n < 0) {
      closeLocked();
      return false;
    }
    // Part of the message may be out: the writer sends the rest, and only it.
    if (n > 0) msg.remove_prefix(static_cast<size_t>(n));
  }
  if (!writer_.joinable()) {
    try {
      writer_ = std::jthread([this](std::stop_token stop) { writerLoop(std::move(stop)); });
    } catch (const std::system_error&) {
      closeLocked();
      lock.unlock();
      if (log_) log_->print("cannot start a thread to write to a connection; it is closed");
      return false;
    }
  }
  queue_.emplace_back(msg);
  pending_ += msg.size();
  wake_.notify_one();
  return true;
}

void Subscriber::writerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!wake_.wait(lock, stop, [&] { return !queue_.empty() || closed_.load(); })) return;
    if (closed_.load()) return;
    std::deque<std::string> batch;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    WriteEnd end = WriteEnd::Done;
    for (const auto& m : batch) {
      end = writeWhole(fd_, m);
      if (end != WriteEnd::Done) break;
      std::lock_guard again(mu_);
      if (closed_.load()) break;
      pending_ -= m.size();
      room_.notify_all();
    }
    lock.lock();
    writing_ = false;
    if (end == WriteEnd::Done) continue;
    // Part of a message may be out: nothing more can go on this connection.
    const bool wasOpen = !closed_.load();
    if (wasOpen) closeLocked();
    if (end == WriteEnd::Stalled && wasOpen && log_) {
      lock.unlock();
      log_->printf("closed a connection that stopped reading for {} s; its unsent replies and events are dropped",
                   std::chrono::duration_cast<std::chrono::seconds>(kWriteTimeout).count());
    }
    return;
  }
}

void Subscriber::shutdown() {
  std::lock_guard lock(mu_);
  if (!closed_.load()) closeLocked();
}

bool Subscriber::closed() const { return closed_.load(); }

// ---- Serving ---------------------------------------------------------------

void Agent::trackConnection(const std::shared_ptr<Subscriber>& c, bool add) {
  std::lock_guard lock(threads_->mu);
  if (add)
    threads_->conns.insert(c);
  else
    threads_->conns.erase(c);
}

sys::Status Agent::Serve(const sys::Context& ctx, const std::string& path) {
  const std::string dir = sys::parentDir(path);
  // What is already at the folder's path is judged by checkPrivateDir, in its
  // own words; only a missing folder is made.
  if (struct stat there {}; ::lstat(dir.c_str(), &there) != 0)
    if (auto st = sys::makeDirs(dir, 0700); !st) return st;
  if (auto st = sys::checkPrivateDir(dir, "socket folder"); !st) return st;
  // The fallback under a shared temporary folder (<tmp>/vornvale-<uid>/
  // vornvale/agent.sock): the per-user folder above must be ours and private
  // too, or another user who made it first could rename ours away and put
  // one of theirs in its place.
  if (const std::string top = sys::parentDir(dir); top.ends_with("/vornvale-" + std::to_string(::getuid())))
    if (auto st = sys::checkPrivateDir(top, "socket folder"); !st) return st;

  // A socket that still answers belongs to a running agent: taking its path
  // would cut it off, and our exit would remove its socket.
  if (auto probe = sys::connectUnix(sys::Context{}.withTimeout(std::chrono::seconds(2)), path); probe)
    return sys::fail(fmt::format("another agent is already serving {}", path));
  // Whatever else is there is a leftover of an earlier run.
  (void)::unlink(path.c_str());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return sys::fail(sys::errnoError(fmt::format("listen unix {}", path), ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  sys::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return sys::fail(sys::errnoError(fmt::format("listen unix {}: socket", path), errno));
  // The socket file is created private; it is never open to others, not even briefly.
  mode_t oldMask = ::umask(077);
  int rc = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(oldMask);
  if (rc != 0) return sys::fail(sys::errnoError(fmt::format("listen unix {}: bind", path), bindErr));
  struct stat bound {};
  (void)::lstat(path.c_str(), &bound);
  auto removeSocket = [&] {
    // Only our own socket file: never one that replaced it.
    if (sameFile(path, bound.st_dev, bound.st_ino)) (void)::unlink(path.c_str());
  };
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    int e = errno;
    removeSocket();
    return sys::fail(sys::errnoError(fmt::format("listen unix {}: listen", path), e));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    removeSocket();
    return sys::fail(sys::errnoError(fmt::format("chmod {}", path), e));
  }

  // Cancelling the context wakes the accept loop through this pipe.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    removeSocket();
    return sys::fail(sys::errnoError("pipe", e));
  }
  sys::Fd wakeRead(wake[0]), wakeWrite(wake[1]);
  std::stop_callback onStop(ctx.stop, [w = wakeWrite.get()] { (void)!::write(w, "x", 1); });

  log_->printf("listening on {}", path);

  const uid_t self = ::geteuid();
  // One descriptor held in reserve: when all others are in use (idle
  // connections piling up), it is given up to take the client waiting, tell
  // it so and close it, so that no client waits unanswered while the
  // listener stays readable. The condition is logged once a second at most.
  sys::Fd reserve(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const std::string busy =
      encodeResponse(Response{json(), json(), RPCError(CodeInternal, "the agent has too many connections open; close "
                                                                     "some (quit idle clients) and retry"),
                              ""}) +
      "\n";
  std::chrono::steady_clock::time_point lastLogged{};
  int refused = 0;
  auto logFull = [&](int e) {
    const auto now = std::chrono::steady_clock::now();
    if (lastLogged != std::chrono::steady_clock::time_point{} && now - lastLogged < std::chrono::seconds(1)) return;
    lastLogged = now;
    if (refused > 0)
      log_->printf("accept: {}; refused {} connection(s) since the last notice", std::strerror(e), refused);
    else
      log_->printf("accept: {}; retrying", std::strerror(e));
    refused = 0;
  };
  sys::Status result;
  for (;;) {
    if (ctx.done()) break;
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    int timeout = -1;
    if (auto left = ctx.remaining())
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = sys::fail(sys::errnoError("poll", errno));
      break;
    }
    if (ctx.done() || fds[1].revents) break;
    if (!fds[0].revents) continue;

    int cfd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      // The spare may have been lost to another thread at its last reopen.
      if ((e == EMFILE || e == ENFILE) && !reserve) reserve = sys::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if ((e == EMFILE || e == ENFILE) && reserve) {
        reserve.reset();
        if (int late = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC); late >= 0) {
          if (auto peer = sys::peerUid(late); peer && *peer == self)
            (void)!::send(late, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(late);
          ++refused;
        }
        reserve = sys::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        logFull(e);
        continue;
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now, the reserve too: wait a
        // moment instead of giving up serving.
        logFull(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      result = sys::fail(sys::errnoError("accept", e));
      break;
    }
    auto peer = sys::peerUid(cfd);
    if (!peer || *peer != self) {
      if (peer) log_->printf("refused a connection from uid {}", *peer);
      ::close(cfd);
      continue;
    }
    auto conn = std::make_shared<Subscriber>(cfd, log_);
    trackConnection(conn, true);
    sys::Context rctx{ctx.stop, std::nullopt};
    if (!spawn([this, rctx, conn] { serveConnection(rctx, conn); })) {
      log_->print("cannot start a thread for a connection");
      trackConnection(conn, false);
      conn->shutdown();
    }
  }

  // Closing the listener removes the socket file; open connections end too,
  // so their threads finish (requests still running lose their replies).
  removeSocket();
  listener.reset();
  std::vector<std::shared_ptr<Subscriber>> open;
  {
    std::lock_guard lock(threads_->mu);
    open.assign(threads_->conns.begin(), threads_->conns.end());
  }
  for (auto& c : open) c->shutdown();
  return result;
}

namespace {

// A connection's requests that wait on tools or the network: at most kSlots
// run at once; up to kSlots more wait here while the reader goes on
// answering what is at hand. Its own lock, shared with no other connection.
struct Slots {
  std::mutex mu;
  std::condition_variable room;  // a waiting request left the queue
  ptrdiff_t running = 0;
  std::deque<Request> waiting;
};

}  // namespace

void Agent::serveConnection(const sys::Context& ctx, std::shared_ptr<Subscriber> conn) {
  auto slots = std::make_shared<Slots>();
  // Runs `req`, then whatever queued up behind the connection's slots meanwhile.
  auto work = [this, ctx, conn, slots](Request req) {
    for (;;) {
      conn->send(encodeResponse(handleWaiting(ctx, conn, req)));
      std::lock_guard lock(slots->mu);
      if (slots->waiting.empty()) {
        --slots->running;
        return;
      }
      req = std::move(slots->waiting.front());
      slots->waiting.pop_front();
      slots->room.notify_all();
    }
  };

  // One blocking read per batch of lines; the socket is a blocking one, and
  // reading ends with the peer, an over-long line, or when the connection is
  // shut down (Serve ending, or a write that stalled).
  std::string buf;
  std::string out;  // the reply being sent, its room kept from one to the next
  size_t start = 0, scanned = 0;
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    auto nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      if (buf.size() - start > kMaxLine) break;
      if (start == buf.size()) {
        buf.clear();
        start = 0;
      } else if (start > 0 && start * 2 >= buf.size()) {
        buf.erase(0, start);
        start = 0;
      }
      scanned = buf.size();
      const size_t old = buf.size();
      ssize_t n = 0;
      buf.resize_and_overwrite(old + kChunk, [&](char* p, size_t) {
        n = ::recv(conn->fd(), p + old, kChunk, 0);
        return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
      });
      if (n > 0) {
        // A peer that shut down its sending side right after its requests
        // gets no replies: when the end of input is already there behind
        // them, the connection is closed now. They are still read and run.
        char next;
        if (!conn->closed() && ::recv(conn->fd(), &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0) conn->shutdown();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of input: a last line without its line feed is still read.
      if (n == 0 && start < buf.size()) {
        buf += '\n';
        continue;
      }
      break;
    }
    if (nl - start > kMaxLine) break;
    std::string_view text(buf.data() + start, nl - start);
    start = scanned = nl + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    text = text::trimSpace(text);
    if (text.empty()) continue;

    out.clear();
    auto plain = readPlainRequest(text);
    if (plain && answerAsText(ctx, *plain, out)) {
      out += '\n';
      conn->sendLines(out);
      continue;
    }
    auto req = plain ? std::expected<Request, RPCError>(std::move(*plain).request()) : parseRequest(text);
    std::optional<Response> r;
    if (!req) {
      r.emplace();
      r->Error = std::move(req.error());
    } else {
      r = answerAtHand(ctx, conn, *req);
    }
    if (r) {
      appendResponse(out, *r);
      out += '\n';
      conn->sendLines(out);
      // A reply echoing a huge id leaves no huge buffer behind.
      if (out.capacity() > kChunk) out = std::string();
      continue;
    }
    std::unique_lock lock(slots->mu);
    if (slots->running >= kSlots) {
      // Every slot is taken: the request waits for one; the reader stops
      // reading only when as many again are waiting.
      slots->room.wait(lock, [&] { return slots->waiting.size() < static_cast<size_t>(kSlots); });
      if (slots->running >= kSlots) {
        slots->waiting.push_back(std::move(*req));
        continue;
      }
    }
    ++slots->running;
    lock.unlock();
    json id = req->ID;
    if (!spawn([work, req = std::move(*req)]() mutable { work(std::move(req)); })) {
      Response r;
      r.ID = std::move(id);
      r.Error = RPCError(CodeInternal, "cannot start a thread for the request");
      conn->send(encodeResponse(r));
      std::lock_guard again(slots->mu);
      --slots->running;
    }
  }
  // Requests still waiting for a slot have no one to answer to any more.
  {
    std::lock_guard lock(slots->mu);
    slots->waiting.clear();
  }
  // Shut down first, then leave the set: a subscription racing with the end
  // then either sees the connection closed or is undone here. (The descriptor
  // itself closes when the last request of the connection lets go of it.)
  conn->shutdown();
  unsubscribe(conn);
  trackConnection(conn, false);
}

}  // namespace vorn::agent
