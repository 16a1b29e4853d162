// What tests reach inside AppState that no screen may: the statuses set by
// hand, the calls still in flight, and the shared agent client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "desktop/macos/core/Model.hpp"

namespace vornvale {

struct StateAccess {
  static void setStatuses(AppState& st, std::map<std::int64_t, Json> v) { st.setStatuses(std::move(v)); }
  // Calls made through the state whose outcome has not yet been handled on
  // the main thread (0 when the state is idle); refresh calls still waiting
  // for their turn count too.
  static std::size_t pendingCalls(const AppState& st) { return *st.inFlight_; }
  static const std::shared_ptr<RPC>& rpcPtr(const AppState& st) { return st.rpc_; }
};

}  // namespace vornvale
