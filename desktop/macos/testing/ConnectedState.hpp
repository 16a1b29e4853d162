// The set-up most screen tests share: a scripted fake agent, scripted alerts
// in place of the real ones, and one AppState connected to the agent. A
// test's own SetUp calls this SetUp, scripts the agent's first answers
// (auth.status, volumes.list, ...) and then connect(); its TearDown drops its
// screens before calling this TearDown, which ends the state before the agent.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/testing/ScriptedAlerts.hpp"
#include "desktop/macos/testing/TestApp.hpp"
#include "desktop/macos/testing/UiTestApp.hpp"
#include "desktop/macos/testing/StateAccess.hpp"
#include "tests/fakes/agent/fake_agent.hpp"

namespace vornvale::testing {

class ConnectedState : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureUiApp();
    ASSERT_EQ(agent_.start(), "");
    old_ = setAlertRunner(alerts_);
  }
  void TearDown() override {
    setAlertRunner(old_);
    st_.reset();
    drainEvents();
    agent_.stop();
  }

  // Makes the state (on `scheduler`, the system's when null), connects it and
  // waits for its first refresh; the calls that made are then forgotten.
  // False when the refresh did not end.
  // `now`, when given, is the state's clock.
  bool connect(std::shared_ptr<Scheduler> scheduler = nullptr, std::function<QDateTime()> now = {}) {
    AppState::Options o;
    o.scheduler = std::move(scheduler);
    o.now = std::move(now);
    // On the system's clock a notice stays until another replaces it: a
    // loaded machine may take longer than its eight seconds to read it.
    if (!o.scheduler) o.noticeFor = 3600;
    const std::string p = agent_.path();
    o.socketPath = [p] { return p; };
    st_ = std::make_unique<AppState>(o);
    st_->connect();
    const bool up = waitUntil([&] { return agent_.count("events.subscribe") > 0 && StateAccess::pendingCalls(*st_) == 0; });
    agent_.clearCalls();
    return up;
  }
  // Waits until every call made through the state has been handled.
  bool settle() { return waitUntil([&] { return StateAccess::pendingCalls(*st_) == 0; }); }
  // Runs an action that reports its end through the callback it is given
  // (a screen's action with its reload), and waits for that end.
  template <class F>
  void run(F f) {
    bool done = false;
    f([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }

  vorn::fakes::FakeAgent agent_;
  std::unique_ptr<AppState> st_;
  std::shared_ptr<ScriptedAlerts> alerts_ = std::make_shared<ScriptedAlerts>();
  std::shared_ptr<AlertRunner> old_;
};

}  // namespace vornvale::testing
