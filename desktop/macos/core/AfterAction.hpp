// After an action: the screen that sent it reloads its lists, whatever the
// outcome, and then tells whoever waits.
#pragma once

#include <QPointer>

#include <functional>
#include <utility>

namespace vornvale {

// The screen `self` reloads and then runs `done`; when the screen is gone,
// only `done` runs.
template <class Screen>
std::function<void()> reloadOrDone(QPointer<Screen> self, std::function<void()> done) {
  return [self, done = std::move(done)] {
    if (self)
      self->load(done);
    else if (done)
      done();
  };
}

// The same, as the reply handler of an action whatever its outcome (the
// action shows its own notice).
template <class Screen>
auto reloadAfterReply(QPointer<Screen> self, std::function<void()> done) {
  return [reload = reloadOrDone(self, std::move(done))](const auto&) { reload(); };
}

}  // namespace vornvale
