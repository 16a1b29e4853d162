/*
 * Runs tasks on Qt's event loop or, for after, on the background queue. Qt timers get their delay
 * through millis, while after passes seconds on unconverted. All callers of systemScheduler share
 * one instance.
 */
#include "desktop/macos/core/Scheduler.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vornvale {

namespace {

int millis(double seconds) {
  // Negated so that NaN gives 0 too, like zero and negative delays.
  if (!(seconds > 0)) return 0;
  // Capped to fit an int: 3000000 seconds gives 2147483647, not 3000000000.
  return static_cast<int>(std::min(std::llround(seconds * 1000.0), static_cast<long long>(INT32_MAX)));
}

class TimerRepeater final : public Scheduler::Repeater {
 public:
  TimerRepeater(double seconds, QObject* context, std::function<void()> task) {
    timer_.setInterval(millis(seconds));
    QObject::connect(&timer_, &QTimer::timeout, context, std::move(task));
    timer_.start();
  }

 private:
  QTimer timer_;
};

class SystemScheduler final : public Scheduler {
 public:
  void after(double seconds, std::function<void()> task) override {
    backgroundQueue()->after(seconds, std::move(task));
  }
  void later(double seconds, QObject* context, std::function<void()> task) override {
    QTimer::singleShot(millis(seconds), context, std::move(task));
  }
  std::unique_ptr<Repeater> every(double seconds, QObject* context, std::function<void()> task) override {
    return std::make_unique<TimerRepeater>(seconds, context, std::move(task));
  }
};

}  // namespace

std::shared_ptr<Scheduler> systemScheduler() {
  static auto s = std::make_shared<SystemScheduler>();
  return s;
}

void postToMain(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Queued even from the main thread, so fn never runs inside this call.
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace vornvale
