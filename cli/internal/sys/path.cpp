#include "cli/internal/sys/path.hpp"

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
  return s.empty() ? std::string() : cleanPath(s);
}

std::string SocketPath() {
  if (envSet("VORN_AGENT_SOCKET")) return envOr("VORN_AGENT_SOCKET");
  if (envSet("XDG_RUNTIME_DIR")) return joinPath({envOr("XDG_RUNTIME_DIR"), "vornvale", "agent.sock"});
  std::string tmp = envOr("TMPDIR", "/tmp");
  return joinPath({tmp, "vornvale-" + std::to_string(getuid()), "vornvale", "agent.sock"});
}

std::string systemPath(std::string_view absolute) {
  std::string root = envOr("VORNVALE_SYSTEM_ROOT");
  if (root.empty()) return std::string(absolute);
  return joinPath({root, absolute});
}

}  // namespace vorn::sys
