#include "desktop/macos/core/RPCCore.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Arithmetic.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

namespace {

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
  DownHandler down;
  {
    std::lock_guard lk(lock);
    current = gen == generation && fd == endedFd;  // else a newer connection replaced this one
    if (current) {
      fd = -1;
      out.clear();
      failed.swap(pending);
      ::close(endedFd);
      // Taken with the connection marked closed, so that an owner who sees
      // it closed and then sets its handler finds this end recorded.
      // (handlersMu is never held while taking `lock`.)
      std::lock_guard hk(handlersMu);
      down = onDown;
      if (!down) unreportedDown = gen;
    }
    // A replaced one is in `retired` and closed there.
  }
  for (auto& [id, done] : failed) done(std::unexpected(clientError(-32603, std::string(kConnectionClosed))));
  if (down) down(std::string(kConnectionClosed));
}

void RPC::Core::handle(std::string_view line) {
  Json msg = vorn::text::parseJSON(line).value_or(Json(Json::value_t::discarded));
  if (msg.is_discarded() || !msg.is_object()) return;

  if (const Json* ev = vorn::text::findMember(msg, "event"); ev && ev->is_string()) {
    EventHandler h;
    {
      std::lock_guard lk(handlersMu);
      h = onEvent;
    }
    if (!h) return;
    std::optional<Json> payload;
    if (Json* r = const_cast<Json*>(vorn::text::findMember(msg, "result"))) payload = std::move(*r);
    h(ev->get<std::string>(), payload);
    return;
  }

  auto id = integer(vorn::text::findMember(msg, "id"));
  if (!id) return;
  Completion done;
  {
    std::lock_guard lk(lock);
    auto it = pending.find(*id);
    if (it == pending.end()) return;  // timed out already, or never asked
    done = std::move(it->second);
    pending.erase(it);
  }
  if (const Json* e = vorn::text::findMember(msg, "error"); e && e->is_object()) {
    RPCError err;
    err.code = integer(vorn::text::findMember(*e, "code")).value_or(-1);
    const Json* m = vorn::text::findMember(*e, "message");
    err.message = m && m->is_string() ? m->get<std::string>() : "error";
    err.status = integer(vorn::text::findMember(*e, "status"));
    done(std::unexpected(std::move(err)));
    return;
  }
  // A large reply (a long volume list) is moved, not copied.
  if (Json* r = const_cast<Json*>(vorn::text::findMember(msg, "result"))) {
    done(std::move(*r));
    return;
  }
  done(Json());
}

}  // namespace vornvale
