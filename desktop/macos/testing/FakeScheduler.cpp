/*
 * Keeps one-shot tasks, time-outs and repeating ticks in one unsorted list, each stamped with an
 * absolute due time and a sequence number. Scheduling only adds entries; advance() picks the
 * earliest, moves the clock to it and runs it on the calling thread. One mutex guards the list,
 * clock and counters, and is released before a task runs.
 */
#include "desktop/macos/testing/FakeScheduler.hpp"

#include <algorithm>

namespace vornvale {

class FakeScheduler::FakeRepeater final : public Scheduler::Repeater {
 public:
  FakeRepeater(FakeScheduler* s, std::uint64_t id) : s_(s), id_(id) {}
  // Dropping the handle ends the ticks, so the scheduler must outlive its repeaters.
  ~FakeRepeater() override { s_->cancel(id_); }

 private:
  FakeScheduler* s_;
  std::uint64_t id_;
};

double FakeScheduler::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void FakeScheduler::after(double seconds, std::function<void()> task) {
  std::lock_guard lk(mu_);
  entries_.push_back(Entry{now_ + std::max(0.0, seconds), seq_++, Kind::timeout, {}, false, std::move(task)});
}

void FakeScheduler::later(double seconds, QObject* context, std::function<void()> task) {
  std::lock_guard lk(mu_);
  // A QPointer is null both for no context and for a destroyed one; the flag tells them apart.
  entries_.push_back(Entry{now_ + std::max(0.0, seconds), seq_++, Kind::later, QPointer<QObject>(context),
                           context != nullptr, std::move(task)});
}

std::unique_ptr<Scheduler::Repeater> FakeScheduler::every(double seconds, QObject* context,
                                                          std::function<void()> task) {
  std::lock_guard lk(mu_);
  const std::uint64_t id = nextRepeater_++;
  Entry e{now_ + seconds, seq_++, Kind::repeat, QPointer<QObject>(context), context != nullptr, std::move(task)};
  e.repeater = id;
  e.period = seconds;
  entries_.push_back(std::move(e));
  return std::make_unique<FakeRepeater>(this, id);
}

void FakeScheduler::cancel(std::uint64_t repeater) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.kind == Kind::repeat && e.repeater == repeater; });
}

void FakeScheduler::dropPending() {
  std::vector<Entry> gone;  // released outside the lock: a task may hold a repeater of ours
  std::lock_guard lk(mu_);
  gone.swap(entries_);
}

int FakeScheduler::advance(double seconds) {
  double target;
  {
    std::lock_guard lk(mu_);
    target = now_ + seconds;
  }
  int ran = 0;
  for (;;) {
    Entry e;
    {
      std::lock_guard lk(mu_);
      auto it = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      // A task due exactly at the target still runs.
      if (it == entries_.end() || it->due > target) {
        now_ = target;
        return ran;
      }
      now_ = std::max(now_, it->due);
      if (it->kind == Kind::repeat) {
        // Running a copy lets a tick destroy its own repeater.
        e = *it;  // the repeater keeps its entry, due one period later
        // From 0, a period of 2 under advance(5) ticks at 2 and 4, leaving 6. The minimum step
        // keeps a zero period from looping forever.
        it->due += std::max(it->period, 1e-3);
        // A fresh number puts the next tick behind tasks already waiting for that same time.
        it->seq = seq_++;
      } else {
        e = std::move(*it);
        entries_.erase(it);
      }
    }
    if (e.hasContext && !e.context) continue;  // its owner is gone
    ++ran;
    // The mutex is not recursive, so a task can schedule or cancel only because the lock is free
    // here.
    e.fn();
  }
}

std::size_t FakeScheduler::pendingLater() const {
  std::lock_guard lk(mu_);
  return std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.kind == Kind::later; });
}

std::size_t FakeScheduler::pendingTimeouts() const {
  std::lock_guard lk(mu_);
  return std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.kind == Kind::timeout; });
}

std::size_t FakeScheduler::repeaters() const {
  std::lock_guard lk(mu_);
  return std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.kind == Kind::repeat; });
}

// Gives a time on the fake clock, not a delay from now.
std::optional<double> FakeScheduler::nextLater() const {
  std::lock_guard lk(mu_);
  std::optional<double> best;
  for (const auto& e : entries_)
    if (e.kind == Kind::later && (!best || e.due < *best)) best = e.due;
  return best;
}

}  // namespace vornvale
