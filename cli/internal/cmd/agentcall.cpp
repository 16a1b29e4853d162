#include "cli/internal/cmd/agentcall.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/socket.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using json = nlohmann::json;
using sys::fail;

// Whether the agent at the other end runs as us. The listener's credentials
// decide; where the system cannot tell them, the socket file's owner does. A
// socket another user listens on could answer anything, so it counts as no
// agent at all.
bool belongsToUs(int fd, const std::string& path) {
  const uid_t me = ::geteuid();
  if (auto peer = sys::peerUid(fd)) return *peer == me;
  if (auto owner = sys::socketOwner(path)) return *owner == me;
  return false;
}

// Reads up to and including the first line feed, 4096 bytes at a time (a
// longer line is read whole). The end of the stream before a line feed is
// the error "EOF".
sys::Result<std::string> readReplyLine(const sys::Context& ctx, int fd) {
  std::string line;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (auto* nl = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<size_t>(n)))) {
        line.append(chunk, static_cast<size_t>(nl - chunk) + 1);
        return line;
      }
      line.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return fail("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = sys::waitReady(ctx, fd, POLLIN); !w) return fail(w.error().wrap("read"));
      continue;
    }
    return fail(sys::errnoError("read", errno));
  }
}

}  // namespace

sys::Result<json> localAgentCall(std::string_view method, const json& params, std::chrono::nanoseconds timeout) {
  const std::string path = sys::SocketPath();

  // Nothing listening, refused, too slow, or not ours: all mean no agent.
  auto conn = sys::connectUnix(sys::Context{}.withTimeout(kAgentConnectWait), path);
  if (!conn) return fail(std::string(kNoAgent));
  sys::Fd fd = std::move(*conn);  // closed on every way out
  if (!belongsToUs(fd.get(), path)) return fail(std::string(kNoAgent));

  // One deadline for the write and the read together.
  const sys::Context ctx = sys::Context{}.withTimeout(timeout);

  // Members in this order: id, jsonrpc, method, params (whose own members
  // come sorted by name).
  std::string line = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":";
  line += text::quoteJSON(method);
  line += ",\"params\":";
  text::appendJSON(line, params.is_object() ? params : json::object(), {.indent = 0});
  line += "}\n";
  if (auto w = sys::writeAll(ctx, fd.get(), line); !w) return fail(w.error());

  auto reply = readReplyLine(ctx, fd.get());
  if (!reply) return fail(reply.error());

  // The reply's shape: an object whose result is an object or null, and
  // whose error, when there is one, is an object with a text message.
  constexpr std::string_view kUndecodable = "cannot decode the agent's reply: ";
  auto decoded = text::parseJSON(*reply);
  if (!decoded || !decoded->is_object()) return fail(fmt::format("{}not a JSON object", kUndecodable));
  const json& r = *decoded;
  auto res = r.find("result");
  bool hasResult = res != r.end() && !res->is_null();
  if (hasResult && !res->is_object()) return fail(fmt::format("{}result is not an object", kUndecodable));

  if (auto e = r.find("error"); e != r.end() && !e->is_null()) {
    if (!e->is_object()) return fail(fmt::format("{}error is not an object", kUndecodable));
    auto m = e->find("message");
    if (m == e->end() || m->is_null()) return fail(std::string());
    if (!m->is_string()) return fail(fmt::format("{}error message is not a text", kUndecodable));
    return fail(m->get<std::string>());
  }
  // What the agent writes after this line is never read.
  return hasResult ? *res : json::object();
}

}  // namespace vorn::cmd
