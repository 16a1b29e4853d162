// The agent object: options, session, local method table, subscribers,
// logger; the socket server and the dispatcher hang off it.
//
//   agent::Agent a(opts, agent::Logger::stderrLogger());
//   a.registerLocal("vm.status", handler);      // only while building the agent
//   auto err = a.Serve(ctx, sys::SocketPath());
//
// A family of local methods lives in a file of its own (preflight.* is the
// model): its state in a class of its own, and a free function
// registerX(Agent&) that adds its rows through registerLocal, called from
// fillLocals (locals.cpp); the table keeps the order of registration.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/agent/log.hpp"
#include "cli/internal/agent/rpc.hpp"
#include "cli/internal/agent/routes.hpp"
#include "cli/internal/api/client.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

using json = nlohmann::json;

class TokenStore;  // tokenstore.hpp
struct SavedToken;  // tokenstore.hpp

// The agent's settings, filled by the entry and read-only afterwards.
struct Options {
  std::string APIBase;    // control plane when the session has none of its own
  std::string CACert;     // extra CA (PEM file) for a self-hosted control plane; empty: none
  std::string UserAgent;  // "vorn-agent/<version>"
  std::string Limactl;    // the limactl program
  std::string Helper;     // the root mount helper (Linux)
  std::string VMYaml;     // engine VM definition used when vm.prepare names none
};

// The agent's version text: the build's (sys::buildFacts), or what a test
// stored in its place.
std::string version();
void setVersion(std::string v);
// The same text without a copy; it stays for the program's life, and a
// later setVersion gives a text at another address.
const std::string& versionText();

// The socket path (sys::SocketPath, the one rule every program shares),
// worked out afresh from the environment, without a copy: the calling
// thread's, valid until its next call.
const std::string& socketPathOfThread();

// The signed-in state. Replaced whole, never changed in place, so a request
// that took it keeps one consistent token and client.
struct Session {
  std::string Token;
  int64_t TokenID = 0;
  std::string Email;
  std::string Tenant;
  bool IsAdmin = false;
  std::string APIBase;  // as saved; may be empty (the options' base is used)
  std::string Expires;  // RFC 3339
  std::shared_ptr<const api::Client> client;  // built for this session, carrying the token
};

// One connection: its socket and its outgoing queue. Messages go out whole
// and in the order they were handed over: straight away when nothing is
// waiting and the socket takes them at once, else through the queue, which
// the connection's own writer thread (started when first needed) empties.
// A peer that makes no progress reading for kWriteTimeout, or that lets the
// queue pass kQueueLimit with events, is cut off, and the log says so.
class Subscriber {
 public:
  // A connection cut off because its reader stopped reading is logged to `log`.
  explicit Subscriber(int fd, std::shared_ptr<Logger> log = nullptr);
  ~Subscriber();  // stops its writer, closes the socket
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // A reply: `line` and a line feed as one message. Waits while the queue is
  // full (a peer reading slowly but steadily holds up its own replies, never
  // anyone else's); false once the connection is closed.
  bool send(std::string_view line);
  // The same for a line of our own: its line feed is added in place.
  bool send(std::string&& line);
  // Writes `message`, one or more whole lines with their line feeds, the same way.
  bool sendLines(std::string_view message);
  // An event: `message` (whole lines with their line feeds) without ever
  // waiting. A queue that would pass kQueueLimit closes the connection; false
  // then and once it is closed.
  bool post(std::string_view message);

  // Ends the connection for the peer (both directions); what is still queued
  // is dropped. The descriptor itself stays open until the last reference
  // goes, so a late reply can never reach a newer connection that reused the
  // number.
  void shutdown();
  bool closed() const;
  int fd() const { return fd_; }

  // How long the peer may make no progress reading before it is cut off.
  static constexpr auto kWriteTimeout = std::chrono::seconds(5);
  // Bytes queued for the peer beyond which an event cuts it off (one message
  // of any size is taken into an empty queue).
  static constexpr size_t kQueueLimit = 32u << 20;

 private:
  // Hands `message` over; `wait`: wait for room rather than cut the peer off.
  bool enqueue(std::string_view message, bool wait);
  void writerLoop(std::stop_token stop);
  // Marks the connection closed and shuts the socket down; mu_ held.
  void closeLocked();

  int fd_;
  std::shared_ptr<Logger> log_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;  // work for the writer, or closing
  std::condition_variable room_;      // the queue shrank, or closing
  std::deque<std::string> queue_;
  size_t pending_ = 0;                // bytes queued or being written
  bool writing_ = false;              // the writer holds messages taken from the queue
  std::atomic<bool> closed_{false};   // shut down: nothing more is written
  std::jthread writer_;               // started when a message first has to wait
};

// A local method: (context, parameters) -> result. Parameters are the
// request's named parameters (an empty object when absent); a null result is
// left out of the reply.
using LocalHandler = std::function<sys::Result<json>(const sys::Context&, const json& params)>;
// The result of an at-hand local method that reads no parameters, appended to
// `out` as the compact JSON its handler's result encodes to (never null);
// false when it cannot tell, and then the handler answers.
using LocalText = std::function<bool(const sys::Context&, std::string& out)>;

class Agent {
 public:
  // A missing logger discards everything. Fills the local method table.
  // Without a token store the agent keeps no sign-in across restarts.
  explicit Agent(Options opts, std::shared_ptr<Logger> log = nullptr);
  Agent(std::shared_ptr<TokenStore> store, Options opts, std::shared_ptr<Logger> log = nullptr);
  // Waits for every connection and request thread to end (cancel Serve first).
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Options& options() const { return options_; }
  Logger& log() const { return *log_; }

  // Adds a local method. Only while the agent is being built (before Serve or
  // Handle run): the table is read without a lock afterwards. A name that is
  // already there is replaced in place. `atHand`: the answer is at hand (no
  // tool, no network, no waiting), so a connection answers it on its own
  // thread, never behind its running requests; every other method runs on a
  // thread of its own.
  void registerLocal(std::string name, LocalHandler handler, bool atHand = false);
  // Local method `name` ends within `limit` of its start, so that it answers
  // inside its caller's wait: every tool and request it makes shares that
  // deadline, tools are stopped (their process groups killed) in time, and a
  // call whose time ran out fails with "<name> did not finish within
  // <limit>, so it was stopped: <cause>". Only while the agent is being built.
  void limitLocal(const std::string& name, std::chrono::milliseconds limit);
  // The limit of local method `name`, if it has one.
  std::optional<std::chrono::milliseconds> localLimit(const std::string& name) const;
  // Work the background loop starts once, each on a thread of its own, with
  // the loop's context (the restore of the wanted mounts). Only while the
  // agent is being built.
  void onBackgroundStart(std::function<void(const sys::Context&)> task);

  // Local method names in the order they were registered.
  std::vector<std::string> localNames() const;
  // Runs local method `name` (a thrown exception becomes its error); nullopt
  // when the table has no such method.
  std::optional<sys::Result<json>> callLocal(const std::string& name, const sys::Context& ctx,
                                             const json& params = json::object());

  // The current session (nullptr when signed out), read under the agent lock.
  std::shared_ptr<const Session> current() const;
  // Replaces the session whole (nullptr signs out).
  void replaceSession(std::shared_ptr<const Session> s);

  // Serves the socket at `path` until ctx is cancelled (no error) or the
  // socket cannot be prepared or accepting fails. Refuses a socket folder
  // that is not ours and private, and a path where a live agent answers.
  sys::Status Serve(const sys::Context& ctx, const std::string& path);

  // Dispatches one request; never fails (errors travel in the response).
  // `sub` is the connection the request came from, or nullptr.
  Response Handle(const sys::Context& ctx, const std::shared_ptr<Subscriber>& sub, const Request& req);
  // The response when it is at hand without waiting on a tool or the network
  // (a refusal, an unknown method, a method registered as at hand); nullopt
  // when the request needs a thread of its own.
  std::optional<Response> answerAtHand(const sys::Context& ctx, const std::shared_ptr<Subscriber>& sub,
                                       const Request& req);

  // Sends one event to every subscribed connection. A subscriber whose write
  // fails or stalls is dropped; the others still get it.
  void Publish(std::string_view event, const json& payload);

  void subscribe(const std::shared_ptr<Subscriber>& s);
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  size_t subscriberCount() const;

  // The methods.list result: the routes in table order, then the local methods.
  json methodsList() const;

  // Connections and requests still running (for tests and benchmarks).
  size_t liveThreads() const;

  // A thread that finished its work waits this long for the next before it
  // ends, so a busy connection does not pay for a new thread per request.
  static constexpr auto kIdleThread = std::chrono::seconds(5);

  // ---- the session (session.cpp). Enrolment, sign-out and renewal take
  // authMu_ for their whole run, so they never interleave; their auth.changed
  // event goes out after it is released.

  // Makes the saved token, if any, the session. A load error is returned.
  sys::Status Restore();
  // Builds the session's REST client and replaces the session with `t`.
  sys::Status setSession(const SavedToken& t);
  // The auth.status map (also the payload of auth.changed).
  json authStatus() const;
  // auth.enroll, auth.signout.
  sys::Result<json> enroll(const sys::Context& ctx, const json& params);
  sys::Result<json> signout(const sys::Context& ctx, const json& params);
  // Renews the desktop token when 7 days or fewer remain before its expiry.
  void renewIfDue(const sys::Context& ctx);
  // The clock renewal reads (tests set it before serving).
  void setClock(std::function<std::chrono::system_clock::time_point()> now);

  // ---- the background loop (loop.cpp): renewal now and every `renewEvery`;
  // every `tick` while someone is subscribed and signed in, the
  // volumes.changed, vm.changed and mount.changed events. Runs until ctx is
  // cancelled.
  void Background(const sys::Context& ctx, std::chrono::milliseconds tick,
                  std::chrono::milliseconds renewEvery = std::chrono::hours(6));

 private:
  void fillLocals();
  // auth.changed with the status as it is now, outside the auth lock.
  void publishAuthChanged();
  // One tick of the background loop: the three change events.
  void publishTick(const sys::Context& ctx);
  TokenStore& store() const;
  std::chrono::system_clock::time_point now() const;
  void serveConnection(const sys::Context& ctx, std::shared_ptr<Subscriber> conn);
  // The reply line (without its line feed) appended to `out` when the
  // request's method has its result as text (LocalText): the line Handle's
  // reply encodes to. False, with `out` as it was, for any other request.
  bool answerAsText(const sys::Context& ctx, const PlainRequest& req, std::string& out);
  // Runs f on a thread of its own: an idle one when there is one, else a new
  // one; never queued behind other work. False when no thread could be started.
  bool spawn(std::function<void()> f);
  // The part of Handle that may wait (REST calls, tools).
  Response handleWaiting(const sys::Context& ctx, const std::shared_ptr<Subscriber>& sub, const Request& req);
  struct Local {
    std::string name;
    LocalHandler handler;
    bool atHand = false;
    LocalText text;  // optional; only with atHand
    std::optional<std::chrono::milliseconds> limit{};  // limitLocal
  };
  // Runs a local method's handler within its limit (limitLocal).
  static sys::Result<json> runLocal(const Local& local, const sys::Context& ctx, const json& params);
  struct Threads;
  static void workerLoop(Threads* t, std::list<std::jthread>::iterator self, std::function<void()> work);
  void trackConnection(const std::shared_ptr<Subscriber>& c, bool add);

  mutable std::mutex mu_;  // guards session_ and subs_
  std::shared_ptr<TokenStore> store_;
  std::mutex authMu_;      // held through enrolment, sign-out and renewal
  std::mutex authEventsMu_;  // keeps auth.changed events in the order of the changes
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::shared_ptr<const Session> session_;
  std::vector<Local> locals_;
  std::vector<std::function<void(const sys::Context&)>> startTasks_;
  std::unordered_map<std::string, size_t> localIndex_;
  std::unordered_set<std::shared_ptr<Subscriber>> subs_;
  std::shared_ptr<Logger> log_;
  const Options options_;

  // Threads, their work and open connections; the agent's end joins every
  // thread before it goes.
  std::unique_ptr<Threads> threads_;
};

// The parameter a caller names the object of a forwarded change with (the
// one of the route's first placeholder, as the caller lists it), so that
// its answer is judged as `vorn` judges it; it is never sent on.
inline constexpr std::string_view kTargetName = "target_name";

// Forwards one routed call through `client`: fills the path's placeholders
// from params (escaped as path segments), sends the rest but kTargetName as
// the query (GET, DELETE) or as a JSON body (POST, PUT). A change's answer
// is judged by its row of the table of changes with `name`, the name of the
// object acted on, when known; `fresh` tells that name anew when the answer
// names the object otherwise. The decoded reply, or null for an empty one.
// It runs under the REST client's own time-out; ctx (the agent's life, for a
// request) cancels it only when the agent ends.
sys::Result<json> callREST(const api::Client& client, const Route& route, const json& params,
                           const sys::Context& ctx = {}, std::string_view name = {},
                           const std::function<std::string()>& fresh = {});

}  // namespace vorn::agent
