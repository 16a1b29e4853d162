// A scheduler on a virtual clock for tests: nothing runs until the test
// advances the clock, and then every due task runs in time order on the
// test's (main) thread: main-thread tasks, repeating ticks and call
// time-outs alike.
#pragma once

#include <QPointer>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/macos/core/Scheduler.hpp"

namespace vornvale {

class FakeScheduler final : public Scheduler {
 public:
  // Seconds since the fake clock started.
  double now() const;

  void after(double seconds, std::function<void()> task) override;
  void later(double seconds, QObject* context, std::function<void()> task) override;
  std::unique_ptr<Repeater> every(double seconds, QObject* context, std::function<void()> task) override;

  // Runs every task due within the next `seconds`, earliest first (ties in
  // the order they were scheduled), setting the clock to each task's time;
  // tasks that these schedule run too when they fall due in the window. Ends
  // with the clock at now + seconds. Returns how many tasks ran.
  int advance(double seconds);
  // Forgets every task not run yet. A test ends before its clock reaches
  // them, where a real queue would have run them and let go of what they
  // hold: an RPC client's pending time-outs hold the client, which holds this
  // queue.
  void dropPending();

  // One-shot tasks waiting (main-thread and time-outs), and repeaters alive.
  std::size_t pendingLater() const;
  std::size_t pendingTimeouts() const;
  std::size_t repeaters() const;
  // When the earliest one-shot main-thread task is due.
  std::optional<double> nextLater() const;

 private:
  enum class Kind { later, timeout, repeat };
  struct Entry {
    double due;
    std::uint64_t seq;
    Kind kind;
    QPointer<QObject> context;
    bool hasContext = false;
    std::function<void()> fn;
    std::uint64_t repeater = 0;  // repeat: its id
    double period = 0;
  };
  class FakeRepeater;
  void cancel(std::uint64_t repeater);

  mutable std::mutex mu_;
  double now_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t nextRepeater_ = 1;
  std::vector<Entry> entries_;
};

}  // namespace vornvale
