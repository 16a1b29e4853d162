/*
 * Cleans and joins paths as text, without looking at the file system, and builds the socket and
 * system paths from environment values. joinPath only strings its parts together and leaves the
 * tidying to cleanPath. SocketPath first gathers its inputs, then passes them to a function that
 * reads nothing else.
 */
#include "cli/internal/sys/path.hpp"

#include "cli/internal/sys/env.hpp"

#include <unistd.h>

#include <string>
#include <vector>

namespace vorn::sys {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    // A ".." cancels the last kept name. With none to cancel, a relative path keeps it ("../a"
    // stays), while a rooted one drops it ("/../a" gives "/a").
    if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) r = ".";
  return r;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += '/';
    s += p;
  }
  // Handled before cleanPath, which would turn an empty string into ".".
  return s.empty() ? std::string() : cleanPath(s);
}

SocketPathInputs socketPathInputs() {
  return {envOr("VORN_AGENT_SOCKET"), envOr("XDG_RUNTIME_DIR"), envOr("TMPDIR"), static_cast<unsigned>(::getuid())};
}

std::string socketPathFrom(const SocketPathInputs& in) {
  if (!in.agentSocket.empty()) return in.agentSocket;
  if (!in.runtimeDir.empty()) return joinPath({in.runtimeDir, "vornvale", "agent.sock"});
  const std::string_view tmp = in.tmpDir.empty() ? std::string_view("/tmp") : std::string_view(in.tmpDir);
  return joinPath({tmp, "vornvale-" + std::to_string(in.uid), "vornvale", "agent.sock"});
}

std::string SocketPath() { return socketPathFrom(socketPathInputs()); }

std::string systemPath(std::string_view absolute) {
  std::string root = envOr("VORNVALE_SYSTEM_ROOT");
  if (root.empty()) return std::string(absolute);
  // The slash that begins `absolute` doubles the joining one, and cleaning collapses them: "/r"
  // with "/bin/x" passes through "/r//bin/x" to "/r/bin/x".
  return joinPath({root, absolute});
}

}  // namespace vorn::sys
