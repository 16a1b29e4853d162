/*
 * Does socket work that a context can interrupt. Connecting, writing and reading lines each try a
 * non-blocking call first and, when it would block, go through waitReady, which polls until the
 * descriptor is ready or the context is done. Two further helpers report user ids, one of a
 * connected peer and one of a socket file's owner.
 */
#include "cli/internal/sys/socket.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

namespace vorn::sys {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1 and not 0, which would make the caller spin until the
// deadline. Longer waits are capped at 2^30 ms; the caller's loop simply polls again.
int pollTimeoutMs(const Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
}

}  // namespace

Status waitReady(const Context& ctx, int fd, short events) {
  if (ctx.done()) return fail(contextErrorText(ctx));
  // A cancellable context gets an eventfd that its stop callback signals.
  Fd stopFd;
  // Declared after stopFd and so destroyed first: its destructor waits for a callback running in
  // another thread, which therefore never writes to a closed descriptor.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (ctx.stop.stop_possible()) {
    stopFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stopFd) {
      int efd = stopFd.get();
      onStop.emplace(ctx.stop, std::function<void()>([efd] {
                       uint64_t one = 1;
                       (void)!::write(efd, &one, sizeof one);
                     }));
    }
  }
  for (;;) {
    if (ctx.done()) return fail(contextErrorText(ctx));
    pollfd fds[2] = {{fd, events, 0}, {stopFd.get(), POLLIN, 0}};
    nfds_t n = stopFd ? 2 : 1;
    int timeout = pollTimeoutMs(ctx);
    // Without an eventfd nothing wakes poll on cancellation, so it waits in slices of at most 20
    // ms and the loop checks the context between them.
    if (!stopFd && ctx.stop.stop_possible()) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("poll", errno));
    }
    // Ready, or an error/hang-up that the next read or write reports.
    if (r > 0 && fds[0].revents) return {};
  }
}

Result<Fd> connectUnix(const Context& ctx, const std::string& path) {
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed addr supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(errnoError(what, ENAMETOOLONG));
  memcpy(addr.sun_path, path.data(), path.size());
  if (ctx.done()) return fail(what + ": " + contextErrorText(ctx));

  for (;;) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return fail(errnoError(what, errno));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    int e = errno;
    // An interrupted connect goes on in the background, so both cases wait for writability and
    // then take the outcome from SO_ERROR.
    if (e == EINPROGRESS || e == EINTR) {
      if (auto w = waitReady(ctx, s.get(), POLLOUT); !w) return fail(w.error().wrap(what));
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr == 0) return s;
      e = soErr;
    }
    if (e != EAGAIN) return fail(errnoError(what, e));
    // The listener's backlog is full: try again shortly, until the context ends.
    Clock::duration pause = std::chrono::milliseconds(10);
    // With 4 ms left the pause is 4 ms, so the deadline is not overslept.
    if (auto left = ctx.remaining()) pause = std::min(pause, *left);
    std::this_thread::sleep_for(pause);
    if (ctx.done()) return fail(what + ": " + contextErrorText(ctx));
  }
}

Result<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(errnoError("peer credentials", errno));
  return cred.uid;
}

Result<uid_t> socketOwner(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket is refused.
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoError("stat " + path, errno));
  if (!S_ISSOCK(st.st_mode)) return fail(path + " is not a socket");
  return st.st_uid;
}

Status writeAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; MSG_DONTWAIT
    // keeps even a blocking descriptor from stalling past the context. On failure, part of the
    // data may already be sent.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitReady(ctx, fd, POLLOUT); !w) return fail(w.error().wrap("write"));
      continue;
    }
    return fail(errnoError("write", errno));
  }
  return {};
}

// From "ab\ncd" and then end of stream, the calls return "ab", "cd" and an empty optional; a blank
// line is an empty string instead. pos_ marks the first byte not handed out, scanned_ the end of
// what was searched for a newline, so a long line arriving in pieces is not searched again from
// its start.
Result<std::optional<std::string>> LineReader::next(const Context& ctx, std::size_t maxLen) {
  auto tooLong = [maxLen] { return fail("line longer than " + std::to_string(maxLen) + " bytes"); };
  for (;;) {
    auto nl = buf_.find('\n', std::max(scanned_, pos_));
    if (nl != std::string::npos) {
      if (nl - pos_ > maxLen) return tooLong();
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      scanned_ = pos_;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    // Bounds the buffer when no newline comes: with maxLen 5, a sixth pending byte fails. pos_
    // stays put, so a repeated call with that limit fails too.
    if (buf_.size() - pos_ > maxLen) return tooLong();
    if (eof_) {
      if (pos_ == buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(pos_);
      pos_ = scanned_ = buf_.size();
      return std::optional<std::string>(std::move(line));
    }
    // Drop what was handed out before reading more (amortised: only once it
    // is at least half of the buffer).
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
      buf_.erase(0, pos_);
      // scanned_ equals the old buffer size here, so it cannot drop below zero.
      scanned_ -= pos_;
      pos_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      eof_ = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitReady(ctx, fd_, POLLIN); !w) return fail(w.error().wrap("read"));
    } else {
      return fail(errnoError("read", errno));
    }
  }
}

}  // namespace vorn::sys
