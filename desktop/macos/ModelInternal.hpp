// What the parts of the application state share: their includes and a
// few private helpers. Only Model*.cpp include it.
#pragma once

#include "desktop/macos/Model.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QPointer>

#include <chrono>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "cli/internal/health/health.hpp"
#include "cli/internal/limits/calls.hpp"
#include "cli/internal/limits/service.hpp"
#include "desktop/macos/Target.hpp"
#include "desktop/macos/UserMessage.hpp"

namespace vornvale::model {

inline const Json kNoParams = Json::object();
inline constexpr double kWatchEvery = 5;  // seconds between looks at the agent

// A lane call's completion that, when nobody answered, ends the calls
// still waiting behind it first.
inline RPC::Completion dropOnSilence(const std::shared_ptr<CallLane>& lane, RPC::Completion done) {
  return [lane = std::weak_ptr<CallLane>(lane), done = std::move(done)](RPCResult r) {
    if (!r && noAnswer(r.error()))
      if (auto l = lane.lock()) l->drop(r.error());
    done(std::move(r));
  };
}

}  // namespace vornvale::model
