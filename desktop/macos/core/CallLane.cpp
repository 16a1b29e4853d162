/*
 * Bounds the calls in flight by handing each finished call's slot to the next one queued. call()
 * takes a slot or queues; the completion in send() runs the caller's callback, then passes the
 * slot on or gives it back. One mutex guards the count and the queue, and it is released before
 * callbacks or the client run.
 */
#include "desktop/macos/core/CallLane.hpp"
#include "desktop/macos/core/Lenient.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace vornvale {

std::shared_ptr<CallLane> CallLane::make(std::shared_ptr<RPC> rpc, std::size_t width) {
  return std::shared_ptr<CallLane>(new CallLane(std::move(rpc), width));
}

void CallLane::call(const std::string& method, Json params, double timeout, RPC::Completion done) {
  Waiting w{method, std::move(params), timeout, std::move(done)};
  {
    std::lock_guard lk(mu_);
    if (out_ >= width_) {
      waiting_.push_back(std::move(w));
      return;
    }
    ++out_;
  }
  send(std::move(w));
}

void CallLane::send(Waiting w) {
  // The captured pointer keeps the lane alive until this call completes.
  rpc_->call(w.method, w.params, w.timeout, [self = shared_from_this(), done = std::move(w.done)](RPCResult r) {
    // No connection: those waiting could not be sent either, and would each
    // fail within the send of the one before.
    const bool unsent = !r && r.error().message == kUnsentNotConnected;
    // Copied first, because done takes r by move and drop still needs the reason.
    const RPCError why = unsent ? r.error() : RPCError{};
    done(std::move(r));
    if (unsent) self->drop(why);
    std::optional<Waiting> next;
    {
      std::lock_guard lk(self->mu_);
      if (self->waiting_.empty()) {
        --self->out_;
      } else {
        // out_ stays unchanged: the slot passes directly on, so a call arriving now cannot push
        // the lane past its width.
        next = std::move(self->waiting_.front());
        self->waiting_.pop_front();
      }
    }
    if (next) self->send(std::move(*next));
  });
}

void CallLane::drop(const RPCError& why) {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lk(mu_);
    // Swapping lets the callbacks run unlocked; a call they queue lands in the emptied deque and
    // is not dropped.
    dropped.swap(waiting_);
  }
  for (Waiting& w : dropped) w.done(std::unexpected(why));
}

std::size_t CallLane::out() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::size_t CallLane::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

RPC::Completion dropOnSilence(const std::shared_ptr<CallLane>& lane, RPC::Completion done) {
  return [lane = std::weak_ptr<CallLane>(lane), done = std::move(done)](RPCResult r) {
    if (!r && noAnswer(r.error()))
      if (auto l = lane.lock()) l->drop(r.error());
    done(std::move(r));
  };
}

}  // namespace vornvale
