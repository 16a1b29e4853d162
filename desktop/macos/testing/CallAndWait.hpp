// One agent request made synchronously, for tests that drive an RPC
// connection step by step.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "desktop/macos/core/RPC.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale::testing {

// `rpc.call`, waiting for the outcome. Never from a reader thread or a completion.
inline RPCResult callAndWait(RPC& rpc, const std::string& method, const Json& params, double timeout) {
  auto p = std::make_shared<std::promise<RPCResult>>();
  auto f = p->get_future();
  rpc.call(method, params, timeout, [p](RPCResult r) { p->set_value(std::move(r)); });
  return f.get();
}

}  // namespace vornvale::testing
