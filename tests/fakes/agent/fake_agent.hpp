// A scripted stand-in for vorn-agent: newline-delimited JSON-RPC 2.0 on a
// unix-domain socket, for tests of the desktop app and the command-line client.
//
// Every method answers from its script: a result, an error, raw bytes, no
// answer at all, or the end of the connection, each optionally after a delay
// or held until the test releases a gate. Unscripted methods answer as the
// real agent does for a method it does not know (-32601 "unknown method X"),
// except "events.subscribe", which subscribes the connection and answers
// {"subscribed": true}. Every request line is logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::fakes {

using Json = nlohmann::json;

// One scripted answer to one request.
struct Step {
  enum class Kind { result, error, raw, silence, close };

  Kind kind = Kind::result;
  Json value;                          // result: the "result" member (null: no member)
  bool hasValue = true;                // result: false sends neither "result" nor "error"
  std::int64_t code = 0;               // error
  std::string message;                 // error
  std::optional<std::int64_t> status;  // error: "status" member when set
  std::string bytes;                   // raw: written verbatim; "{id}" is replaced by the request id
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::string gate;                    // non-empty: wait until release(gate) before answering
  std::function<Json(const Json&)> of;  // result: when set, the "result" member made from the call's params

  static Step result(Json v);
  // A result made from each call's params (an answer per volume asked about).
  static Step resultOf(std::function<Json(const Json& params)> make);
  static Step empty();  // a reply with neither "result" nor "error"
  static Step error(std::int64_t code, std::string message, std::optional<std::int64_t> status = std::nullopt);
  static Step raw(std::string bytes);
  static Step silence();
  static Step close();

  Step after(std::chrono::milliseconds d) const;
  Step heldBy(std::string gateName) const;
};

// One request as the fake read it.
struct Call {
  std::string method;
  Json params;          // the "params" member, null when absent
  bool hasParams = false;
  Json id;              // the "id" member, null when absent
  std::string line;     // the line as received, without its line feed
  int connection = 0;   // 1 for the first accepted connection, 2 for the next, ...
};

class FakeAgent {
 public:
  // `path` empty: a socket "agent.sock" in a fresh temporary folder that the
  // fake removes when it stops.
  explicit FakeAgent(std::string path = {});
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Listens on the path (removing a stale socket there first). Empty text on
  // success, else the reason.
  std::string start();
  // Closes the listener and every connection, waits for every thread, removes
  // the socket (and the temporary folder when the fake made it). Idempotent.
  void stop();
  bool running() const;

  const std::string& path() const { return path_; }

  // Scripts: `reply` answers every call of the method with the step;
  // `replies` answers successive calls with successive steps, the last one
  // repeating. `fallback` answers methods without a script.
  void reply(const std::string& method, Step step);
  void replies(const std::string& method, std::vector<Step> steps);
  void fallback(Step step);
  void clearScripts();

  // Lets every answer held by the gate go (now and for later calls: a
  // released gate stays open until `close(gate)`).
  void release(const std::string& gate);
  void closeGate(const std::string& gate);

  // Sends {"jsonrpc":"2.0","result":payload,"event":name} (no "result" when
  // the payload is absent) to every subscribed connection, or to every open
  // connection when `all` is true.
  void publish(const std::string& name, std::optional<Json> payload, bool all = false);
  // Writes the bytes to every open connection as they are.
  void writeRaw(const std::string& bytes);
  // Ends every open connection (the listener stays).
  void closeConnections();

  // The call log.
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& method) const;
  std::size_t count(const std::string& method) const;
  std::size_t countAll() const;
  void clearCalls();

  // Connections accepted so far, and those still open.
  int accepted() const;
  int openConnections() const;

  // Waits (up to `limit`) until the predicate holds; re-checked after every
  // request, connection and disconnection. True when it holds.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool waitForCalls(const std::string& method, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Conn;
  void acceptLoop();
  void readLoop(std::shared_ptr<Conn> c);
  void handleLine(const std::shared_ptr<Conn>& c, const std::string& line);
  void answer(const std::shared_ptr<Conn>& c, const Call& call, const Step& step);
  Step stepFor(const std::string& method);
  bool waitGateOrDelay(const Step& step);
  void send(const std::shared_ptr<Conn>& c, const std::string& bytes);
  void notifyChange();

  std::string path_;
  std::string tempDir_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool started_ = false;
  std::map<std::string, std::vector<Step>> scripts_;
  std::map<std::string, std::size_t> served_;
  std::optional<Step> fallback_;
  std::set<std::string> openGates_;
  std::vector<Call> log_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  int accepted_ = 0;
};

// Reads a script file: an object from method name to a step or a list of
// steps. A step is {"result": v}, {"error": {"code", "message", "status"}},
// {"raw": text}, {"silence": true} or {"close": true}, each with an optional
// "delay_ms". Empty text on success, else the reason.
std::string loadScript(FakeAgent& agent, const Json& script);

}  // namespace vorn::fakes
