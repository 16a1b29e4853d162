/*
 * Tests whether a TCP port accepts connections by connecting and closing the socket again without
 * sending anything. dialOnce resolves the host and tries its addresses in turn, keeping the last
 * failure; waitForPort repeats that with pauses until a dial succeeds, the limit passes or the
 * context ends a pause.
 */
#include "cli/internal/sys/tcp.hpp"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

#include <fmt/format.h>

#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/sleep.hpp"

namespace vorn::sys {

namespace {

// One TCP connection attempt of at most `wait`.
sys::Status dialOnce(const std::string& host, const std::string& port, std::chrono::milliseconds wait) {
  // A colon marks an IPv6 literal, which needs brackets: "::1" and "80" give "[::1]:80".
  std::string hostPort = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return sys::fail(fmt::format("dial tcp {}: {}", hostPort, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    sys::Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) {
      last = ::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) {
      last = ::strerror(errno);
      continue;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n == 0) {
      last = "i/o timeout";
      continue;
    }
    // A finished poll does not mean connected: a refused attempt wakes it too. SO_ERROR holds the
    // outcome, 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (n > 0 && err == 0) return {};
    last = ::strerror(err ? err : errno);
  }
  return sys::fail(fmt::format("dial tcp {}: {}", hostPort, last));
}

}  // namespace

sys::Status waitForPort(const sys::Context& ctx, const std::string& host, const std::string& port,
                        std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  auto deadline = sys::Context::Clock::now() + limit;
  for (;;) {
    auto dialed = dialOnce(host, port, std::chrono::seconds(2));
    if (dialed) return {};
    // Checked only after a failed dial, so even a zero limit gets one attempt.
    if (sys::Context::Clock::now() > deadline) return dialed;
    if (!sys::sleepFor(ctx, interval)) return sys::fail(sys::contextErrorText(ctx));
  }
}

}  // namespace vorn::sys
