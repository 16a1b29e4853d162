// The one call vorn makes to the local agent (vorn-agent): one JSON-RPC 2.0
// request on the agent's unix socket, one reply line, then the connection is
// closed. `volume delete` uses it to take a deleted volume's appliance off
// this computer; every failure here is a notice for the caller, never a
// failed command.
#pragma once

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

// The error text when no agent of ours answers on the socket.
inline constexpr std::string_view kNoAgent = "no Vornvale desktop agent on this computer";

// How long the connection to the agent may take.
inline constexpr std::chrono::seconds kAgentConnectWait{2};

// Sends {"id":1,"jsonrpc":"2.0","method":method,"params":params} and a line
// feed to the socket at sys::SocketPath() and reads the first reply line.
//
// Connecting may take up to 2 seconds; then `timeout` bounds the write and
// the read together. A socket that cannot be reached, or whose listener is
// not running as our own user, fails with kNoAgent. A reply with `error`
// fails with exactly its `message`; otherwise the reply's `result` object
// comes back (an empty object when it is null or absent). Write, read and
// decoding failures come back as their own errors.
sys::Result<nlohmann::json> localAgentCall(std::string_view method, const nlohmann::json& params,
                                           std::chrono::nanoseconds timeout);

}  // namespace vorn::cmd
