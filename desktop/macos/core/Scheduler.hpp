// Timers of the application state, injectable so that tests run on a
// virtual clock: one-shot and repeating tasks on the main thread, and the
// background queue on which agent call time-outs fire.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "desktop/macos/core/RPC.hpp"

namespace vornvale {

class Scheduler : public TimeoutQueue {
 public:
  // Stops its repeating task when destroyed.
  class Repeater {
   public:
    virtual ~Repeater() = default;
  };

  // Runs `task` once on the main thread `seconds` from now, unless `context`
  // has been destroyed by then. Called on the main thread.
  virtual void later(double seconds, QObject* context, std::function<void()> task) = 0;
  // Runs `task` on the main thread every `seconds` while the returned handle
  // and `context` live. Called on the main thread.
  virtual std::unique_ptr<Repeater> every(double seconds, QObject* context, std::function<void()> task) = 0;
};

// Qt timers on the main thread's event loop; time-outs on backgroundQueue().
std::shared_ptr<Scheduler> systemScheduler();

// Queues `fn` to the main thread's event loop; dropped when there is no
// application object. Safe from any thread.
void postToMain(std::function<void()> fn);

// Runs `fn` on the main thread if `guard` still exists then. Safe from any
// thread: the guard is only dereferenced on the main thread.
template <class T>
void postToMain(QPointer<T> guard, std::function<void()> fn) {
  postToMain([guard = std::move(guard), fn = std::move(fn)] {
    if (guard) fn();
  });
}

}  // namespace vornvale
