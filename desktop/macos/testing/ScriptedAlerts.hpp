// An alert runner for tests: records every alert and answers each from a
// script of button indexes and field texts (no answer: closed without one).
#pragma once

#include <deque>
#include <vector>

#include "desktop/macos/Dialogs.hpp"

namespace vornvale::testing {

class ScriptedAlerts : public AlertRunner {
 public:
  std::vector<Alert> shown;
  std::deque<AlertAnswer> answers;
  AlertAnswer run(const Alert& a) override {
    shown.push_back(a);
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
