// Agent calls that wait their turn: a refresh's.
//
// At most `width` of a lane's calls are with the agent at once; the rest wait
// here, unsent. A call sent straight through the client (a user's action)
// therefore never queues behind a refresh at the agent, and each lane call's
// time-out starts when it is sent, not when it was queued. Thread-safe:
// completions arrive on the client's threads.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/macos/core/RPC.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class CallLane : public std::enable_shared_from_this<CallLane> {
 public:
  static std::shared_ptr<CallLane> make(std::shared_ptr<RPC> rpc, std::size_t width);

  // Sends the call now when fewer than `width` are out, else when its turn
  // comes. `done` runs exactly once, on whichever thread ends the call. A
  // call that finds no connection open ends those waiting with it, unsent.
  void call(const std::string& method, Json params, double timeout, RPC::Completion done);
  // Ends every call still waiting for its turn with `why`, unsent: nobody
  // answers, and those behind would only wait out their time too.
  void drop(const RPCError& why);

  std::size_t out() const;
  std::size_t waiting() const;

 private:
  struct Waiting {
    std::string method;
    Json params;
    double timeout;
    RPC::Completion done;
  };
  CallLane(std::shared_ptr<RPC> rpc, std::size_t width) : rpc_(std::move(rpc)), width_(width ? width : 1) {}
  void send(Waiting w);

  std::shared_ptr<RPC> rpc_;
  const std::size_t width_;
  mutable std::mutex mu_;
  std::size_t out_ = 0;
  std::deque<Waiting> waiting_;
};

// A lane call's completion that, when nobody answered, ends the calls
// still waiting behind it first.
RPC::Completion dropOnSilence(const std::shared_ptr<CallLane>& lane, RPC::Completion done);

}  // namespace vornvale
