#include "desktop/macos/core/TimeoutQueue.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>
#include <vector>

namespace vornvale {

namespace {

class TimerThread final : public TimeoutQueue {
 public:
  TimerThread() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~TimerThread() override {
    {
      std::lock_guard lk(mu_);  // the thread reads the request under it
      thread_.request_stop();
    }
    cv_.notify_all();
  }

  void after(double seconds, std::function<void()> task) override {
    if (!(seconds > 0)) seconds = 0;  // negative and NaN: at once
    seconds = std::min(seconds, 1e9);  // about 31 years: beyond any caller's wait
    auto due = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    {
      std::lock_guard lk(mu_);
      tasks_.push(Task{due, seq_++, std::move(task)});
    }
    cv_.notify_one();
  }

 private:
  struct Task {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Task& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "io.vornvale.tmo");
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      if (tasks_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto due = tasks_.top().due;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(const_cast<Task&>(tasks_.top()).fn);
      tasks_.pop();
      lk.unlock();
      fn();
      fn = nullptr;  // release what the task held outside the lock
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Task, std::vector<Task>, std::greater<Task>> tasks_;
  std::uint64_t seq_ = 0;
  std::jthread thread_;  // last: stops and joins before the rest goes
};

}  // namespace

std::shared_ptr<TimeoutQueue> backgroundQueue() {
  // Lives until the process ends: reader threads and pending time-outs may
  // outlast every static destructor.
  static auto* q = new std::shared_ptr<TimeoutQueue>(std::make_shared<TimerThread>());
  return *q;
}

}  // namespace vornvale
