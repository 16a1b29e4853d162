// The desktop app's client of the agent socket: newline-delimited JSON-RPC 2.0
// over one unix-domain stream connection at a time.
//
// Threads: `connect` and `call` return at once, whatever the agent does: a
// call only queues its line. One I/O thread per client writes the queued
// lines, reads replies and events, delivers them and calls the event and
// connection-lost handlers; it never waits for the caller's thread, and no
// lock is held while it waits on the socket, so a caller never waits for the
// agent either. Time-outs fire on the time-out queue's thread. Completions
// run on whichever of those threads ends the call, never under the client's
// lock, so a completion may start another call. Owners that live on the main
// thread post the outcome there themselves (AppState does).
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/macos/core/TimeoutQueue.hpp"
#include "desktop/macos/core/UserMessage.hpp"

namespace vornvale {

using Json = nlohmann::json;

// An error of an agent call: the agent's error reply, or one the client made.
// Screens show its description.
struct RPCError {
  std::int64_t code = 0;
  std::string message;
  std::optional<std::int64_t> status;  // the HTTP status of a forwarded REST error

  QString description() const { return QString::fromStdString(userMessage(message)); }
  friend bool operator==(const RPCError&, const RPCError&) = default;
};

// A call's outcome: the reply's result (null when it had none) or the error.
using RPCResult = std::expected<Json, RPCError>;

class RPC : public std::enable_shared_from_this<RPC> {
 public:
  using Completion = std::function<void(RPCResult)>;
  using EventHandler = std::function<void(const std::string& name, const std::optional<Json>& payload)>;
  using DownHandler = std::function<void(const std::string& message)>;

  static std::shared_ptr<RPC> make(std::shared_ptr<TimeoutQueue> timeouts = backgroundQueue());
  RPC(const RPC&) = delete;
  RPC& operator=(const RPC&) = delete;
  // Stops the I/O thread and closes the connection; calls still waiting end
  // by their time-outs. A completion or handler must not hold the last
  // reference to its own client.
  ~RPC();

  // The agent socket path: the same rule the agent serves by.
  static std::string socketPath();

  // Opens a new connection to `path` and starts its reader; an open one is
  // shut down (its reader then ends quietly). Errors, code -1: "socket: ...",
  // "socket path too long", "the Vornvale agent is not running (<path>)",
  // "the Vornvale agent socket belongs to another user (<path>)".
  std::expected<void, RPCError> connect(const std::string& path);

  // Queues one request for the I/O thread and calls `done` exactly once: with the reply's result,
  // the reply's error, -32000 "<method>: no answer from the agent after N s"
  // when `timeout` seconds pass first, -32603 "the agent connection closed"
  // when the connection ends first, or at once (on the caller's thread)
  // with -32603 "the Vornvale agent is not connected; nothing was sent" when
  // no connection is open, or -32600 "bad params" when the request cannot
  // be written as JSON. `params` must be an object (or null);
  // an empty one sends no "params" member.
  void call(const std::string& method, const Json& params, double timeout, Completion done);

  // Set by the owner after each successful connect; safe against the reader.
  // A connection that ends before any connection-lost handler is set (its
  // reader can win the race against the owner) is reported to the handler
  // set next, at once, unless a newer connection was made in between: the
  // owner never believes a connection open that is already gone.
  void setOnEvent(EventHandler h);
  void setOnDown(DownHandler h);

  // Observers (for the shell and for tests).
  bool isOpen() const;
  std::uint64_t generation() const;
  std::size_t pendingCount() const;
  // How many times bytes came from the agent, and when they last did (the
  // connect counts too): how the owner tells a frozen agent from a slow one.
  std::uint64_t heard() const;
  std::chrono::system_clock::time_point heardAt() const;

 private:
  // What the I/O thread and the callers share; the thread holds it too, so
  // it outlives the client until the thread has ended.
  struct Core;
  explicit RPC(std::shared_ptr<TimeoutQueue> timeouts);

  std::shared_ptr<Core> core_;
  std::jthread io_;  // "io.vornvale.rpc"; last, so it stops first
};

// The texts the client makes itself.
inline constexpr std::string_view kConnectionClosed = "the agent connection closed";
// A call made while no connection is open: it was never written.
inline constexpr std::string_view kUnsentNotConnected = "the Vornvale agent is not connected; nothing was sent";

// Nobody answered the call: the client gave up waiting for the agent, the
// agent gave up waiting for the service, or the connection ended first.
bool noAnswer(const RPCError& e);

}  // namespace vornvale
