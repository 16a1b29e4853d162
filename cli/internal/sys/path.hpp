// Path helpers: lexical cleaning and joining of slash-separated paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "cli/internal/sys/env.hpp"  // envOr, envSet

namespace vorn::sys {

// Lexical clean: collapses "//", removes "." elements and resolves "..", no
// trailing slash; "" becomes ".".
std::string cleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string joinPath(std::initializer_list<std::string_view> parts);

// The hosted service's control-plane base URL: the API base of every program
// when nothing else names one.
inline constexpr std::string_view DefaultAPIBase = "https://api.vornvale.io";

// The agent's unix socket path. First match wins:
//   VORN_AGENT_SOCKET (set, non-empty), unchanged;
//   $XDG_RUNTIME_DIR/vornvale/agent.sock (XDG_RUNTIME_DIR set, non-empty);
//   <TMPDIR or /tmp>/vornvale-<real uid>/vornvale/agent.sock.
// A variable that is set but empty counts as unset. Never fails.
std::string SocketPath();

// Everything SocketPath depends on, read in one place: the three variables
// ("" when unset or empty) and the real user id. The same inputs always give
// the same path, so a caller that asks often keeps the path for as long as
// these compare equal.
struct SocketPathInputs {
  std::string agentSocket;  // VORN_AGENT_SOCKET
  std::string runtimeDir;   // XDG_RUNTIME_DIR
  std::string tmpDir;       // TMPDIR
  unsigned uid = 0;
  bool operator==(const SocketPathInputs&) const = default;
};
SocketPathInputs socketPathInputs();
std::string socketPathFrom(const SocketPathInputs& in);

// Where a program or file of the host system is found: `absolute` (a path
// starting with "/") under the folder VORNVALE_SYSTEM_ROOT when that is set
// and not empty, so tests can stand fake programs in its place; else
// `absolute` unchanged.
std::string systemPath(std::string_view absolute);

}  // namespace vorn::sys
