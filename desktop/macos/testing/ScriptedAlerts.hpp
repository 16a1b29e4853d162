// An alert runner for tests: records every alert and answers each from a
// script of button indexes and field texts (no answer: closed without one);
// `during`, when set, runs while each alert is up (given its index).
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "desktop/macos/components/Dialogs.hpp"

namespace vornvale::testing {

class ScriptedAlerts : public AlertRunner {
 public:
  std::vector<Alert> shown;
  std::deque<AlertAnswer> answers;
  std::function<void(int index)> during;
  AlertAnswer run(const Alert& a) override {
    shown.push_back(a);
    if (during) during(static_cast<int>(shown.size()) - 1);
    AlertAnswer r;
    if (!answers.empty()) {
      r = answers.front();
      answers.pop_front();
    }
    return r;
  }
  void answer(int button, QStringList fields = {}) { answers.push_back(AlertAnswer{button, fields}); }
};

}  // namespace vornvale::testing
