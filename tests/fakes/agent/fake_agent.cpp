/*
 * Runs a scripted JSON-RPC peer with one accept thread, one reader thread per connection and one
 * extra thread per delayed or gated answer. A request goes from readLoop to handleLine, which logs
 * it, takes a step from stepFor and either answers at once or leaves the step to a waiting thread.
 * The mutex mu_ guards scripts, gates, log, connection list and state flags, and changed_ wakes
 * held answers as well as waitFor. Sockets are written and threads joined without mu_, since the
 * other threads need it to get on.
 */
#include "tests/fakes/agent/fake_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorn::fakes {

// ---- steps -------------------------------------------------------------

Step Step::result(Json v) {
  Step s;
  s.kind = Kind::result;
  s.value = std::move(v);
  return s;
}

Step Step::resultOf(std::function<Json(const Json& params)> make) {
  Step s;
  s.kind = Kind::result;
  s.of = std::move(make);
  return s;
}

// Clearing hasValue makes this differ from result(null), which still sends a "result" member
// holding null.
Step Step::empty() {
  Step s;
  s.kind = Kind::result;
  s.hasValue = false;
  return s;
}

Step Step::error(std::int64_t code, std::string message, std::optional<std::int64_t> status) {
  Step s;
  s.kind = Kind::error;
  s.code = code;
  s.message = std::move(message);
  s.status = status;
  return s;
}

// Nothing is appended when these bytes go out, so a complete reply must bring its own line feed.
Step Step::raw(std::string bytes) {
  Step s;
  s.kind = Kind::raw;
  s.bytes = std::move(bytes);
  return s;
}

Step Step::silence() {
  Step s;
  s.kind = Kind::silence;
  return s;
}

Step Step::close() {
  Step s;
  s.kind = Kind::close;
  return s;
}

// Works on a copy, so one step can be the base of several, and it chains with heldBy; with both
// set, the delay runs first and then the gate is checked.
Step Step::after(std::chrono::milliseconds d) const {
  Step s = *this;
  s.delay = d;
  return s;
}

Step Step::heldBy(std::string gateName) const {
  Step s = *this;
  s.gate = std::move(gateName);
  return s;
}

// ---- connections -------------------------------------------------------

struct FakeAgent::Conn {
  // Owned by this object and closed only in the destructor. As conns_ keeps ended connections
  // until stop(), the number cannot be reused while another thread may still call shutdown or send
  // on it.
  int fd = -1;
  int number = 0;
  // Keeps whole messages apart when the reader, delayed answers and publish write to one
  // connection at the same time.
  std::mutex writeMu;
  bool subscribed = false;  // guarded by FakeAgent::mu_
  bool open = true;         // guarded by FakeAgent::mu_
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

// Only settles the path, so a test can hand path() to a client before start() creates the socket.
FakeAgent::FakeAgent(std::string path) : path_(std::move(path)) {
  if (path_.empty()) {
    std::string base = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string tmpl = base + "/vorn-fake-agent-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) {
      tempDir_ = buf.data();
      path_ = tempDir_ + "/agent.sock";
    } else {
      // Without a folder, the process id takes the place of the six X characters: process 4321
      // under /tmp gets /tmp/vorn-fake-agent-4321.sock. tempDir_ stays empty, so stop() removes no
      // folder.
      path_ = tmpl.substr(0, tmpl.size() - 6) + std::to_string(::getpid()) + ".sock";
    }
  }
}

FakeAgent::~FakeAgent() { stop(); }

std::string FakeAgent::start() {
  {
    std::lock_guard lk(mu_);
    if (started_) return "already started";
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for a closing zero byte in the
  // zeroed address.
  if (path_.size() >= sizeof(addr.sun_path)) return "socket path too long: " + path_;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    std::string e = "bind " + path_ + ": " + std::strerror(errno);
    ::close(fd);
    return e;
  }
  if (::listen(fd, 64) != 0) {
    std::string e = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    return e;
  }
  // This pipe lets stop() wake the accept thread, whose poll has no timeout.
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    std::string e = std::string("pipe: ") + std::strerror(errno);
    ::close(fd);
    return e;
  }
  // Set before the accept thread exists, because that thread reads it without a lock.
  listenFd_ = fd;
  {
    std::lock_guard lk(mu_);
    // Reached only once every system call has succeeded, so after a failed start() the fake still
    // counts as not started and start() can be tried again.
    started_ = true;
    stopping_ = false;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

bool FakeAgent::running() const {
  std::lock_guard lk(mu_);
  return started_ && !stopping_;
}

void FakeAgent::stop() {
  {
    std::lock_guard lk(mu_);
    // Covers a fake that never started as well as a second call: there are no threads to end, only
    // a folder from the constructor that may need removing.
    if (!started_) {
      if (!tempDir_.empty()) {
        ::unlink(path_.c_str());
        ::rmdir(tempDir_.c_str());
      }
      return;
    }
    // Set under mu_ before anything is joined. The places that add threads check it under the same
    // lock, so none is added from here on.
    stopping_ = true;
  }
  changed_.notify_all();
  char b = 1;
  [[maybe_unused]] auto n = ::write(wakeFds_[1], &b, 1);
  // The accept thread must end before the connections are shut down, or a client accepted in
  // between would keep its reader blocked and the joins below would hang.
  if (acceptThread_.joinable()) acceptThread_.join();
  closeConnections();
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      // The list is swapped out so that the joins run without mu_, which the ending threads still
      // need. The next pass finds it empty and leaves the loop.
      ts.swap(threads_);
    }
    if (ts.empty()) break;
    for (auto& t : ts)
      if (t.joinable()) t.join();
  }
  ::close(listenFd_);
  listenFd_ = -1;
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  wakeFds_[0] = wakeFds_[1] = -1;
  ::unlink(path_.c_str());
  if (!tempDir_.empty()) ::rmdir(tempDir_.c_str());
  {
    std::lock_guard lk(mu_);
    // With every thread joined, dropping these references lets the Conn destructors close the
    // descriptors.
    conns_.clear();
    started_ = false;
  }
  changed_.notify_all();
}

void FakeAgent::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    {
      std::lock_guard lk(mu_);
      // Checked under the lock that also adds the thread, so stop() either sees the new reader in
      // threads_ or the connection is dropped here.
      if (stopping_) {
        // c closes fd.
        continue;
      }
      c->number = ++accepted_;
      conns_.push_back(c);
      threads_.emplace_back([this, c] { readLoop(c); });
    }
    notifyChange();
  }
}

// Collects bytes until a line feed, as one read may hold half a request or several. After "A\nB"
// has arrived, A is handled and B stays in acc for the next read; an unfinished line is dropped
// when the connection ends.
void FakeAgent::readLoop(std::shared_ptr<Conn> c) {
  std::string acc;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    acc.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = acc.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = acc.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handleLine(c, line);
    }
    acc.erase(0, start);
  }
  {
    std::lock_guard lk(mu_);
    // The descriptor stays open while conns_ refers to it, so the shutdown that follows is what
    // shows the client the end of the connection.
    c->open = false;
  }
  ::shutdown(c->fd, SHUT_RDWR);
  notifyChange();
}

static std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Runs on the reader thread, so requests of one connection are logged and given their steps in the
// order they arrived. Blank lines are ignored, and text that is not a JSON object, a batch array
// included, gets -32700 without being logged.
void FakeAgent::handleLine(const std::shared_ptr<Conn>& c, const std::string& raw) {
  std::string line = trimmed(raw);
  if (line.empty()) return;
  Json req = Json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    Json r = {{"jsonrpc", "2.0"}, {"error", {{"code", -32700}, {"message", "not JSON: cannot read the request"}}}};
    send(c, r.dump() + "\n");
    return;
  }
  Call call;
  call.line = raw;
  call.connection = c->number;
  // A missing or non-string method leaves the name empty; the request is still logged and answered
  // like any other method.
  if (auto it = req.find("method"); it != req.end() && it->is_string()) call.method = it->get<std::string>();
  if (auto it = req.find("params"); it != req.end()) {
    call.params = *it;
    call.hasParams = true;
  }
  if (auto it = req.find("id"); it != req.end()) call.id = *it;

  Step step;
  {
    std::lock_guard lk(mu_);
    // Takes effect even if a script answers the call with an error, and before the reply goes out,
    // so an event may reach the client ahead of that reply.
    if (call.method == "events.subscribe") c->subscribed = true;
    // Logged before the answer is sent, so a test that has its reply can rely on finding the call
    // in the log.
    log_.push_back(call);
  }
  // Chosen on arrival, not when the answer is due, so a delay does not change which call gets
  // which step.
  step = stepFor(call.method);
  notifyChange();

  if (step.delay.count() == 0 && step.gate.empty()) {
    answer(c, call, step);
    return;
  }
  std::lock_guard lk(mu_);
  if (stopping_) return;
  // Waiting on its own thread lets the reader go on, so a later request can be answered before
  // this one. The step is captured by value and later script changes do not touch it.
  threads_.emplace_back([this, c, call, step] {
    if (waitGateOrDelay(step)) answer(c, call, step);
  });
}

// With steps A and B, successive calls get A, B, B and so on. An empty list counts as no script,
// and the fallback is not used for events.subscribe.
Step FakeAgent::stepFor(const std::string& method) {
  std::lock_guard lk(mu_);
  auto it = scripts_.find(method);
  if (it != scripts_.end() && !it->second.empty()) {
    size_t i = served_[method]++;
    if (i >= it->second.size()) i = it->second.size() - 1;
    return it->second[i];
  }
  if (method == "events.subscribe") return Step::result({{"subscribed", true}});
  if (fallback_) return *fallback_;
  return Step::error(-32601, "unknown method " + method);
}

// Returns false when the fake is stopping, and the answer is then dropped. With a delay of 50 ms,
// a gate released at 20 ms gives an answer at 50 ms, and one released at 200 ms at 200 ms.
bool FakeAgent::waitGateOrDelay(const Step& step) {
  std::unique_lock lk(mu_);
  if (step.delay.count() > 0) {
    if (changed_.wait_for(lk, step.delay, [&] { return stopping_; })) return false;
  }
  if (!step.gate.empty()) {
    changed_.wait(lk, [&] { return stopping_ || openGates_.count(step.gate) > 0; });
    if (stopping_) return false;
  }
  return true;
}

void FakeAgent::answer(const std::shared_ptr<Conn>& c, const Call& call, const Step& step) {
  Json reply = {{"jsonrpc", "2.0"}};
  if (!call.id.is_null()) reply["id"] = call.id;
  switch (step.kind) {
    case Step::Kind::result:
      // The function runs without mu_, so it may use the locking accessors, but it can be called
      // from several threads at once.
      if (step.of)
        reply["result"] = step.of(call.params);
      else if (step.hasValue)
        reply["result"] = step.value;
      send(c, reply.dump() + "\n");
      return;
    case Step::Kind::error: {
      Json e = {{"code", step.code}, {"message", step.message}};
      if (step.status) e["status"] = *step.status;
      reply["error"] = e;
      send(c, reply.dump() + "\n");
      return;
    }
    case Step::Kind::raw: {
      std::string out = step.bytes;
      const std::string idText = call.id.dump();
      // The id goes in as JSON, so 7 stays 7, a string keeps its quotes and a missing id becomes
      // null. The search resumes after the inserted text, so an id that itself contains "{id}"
      // cannot make it loop forever.
      for (size_t p = out.find("{id}"); p != std::string::npos; p = out.find("{id}", p + idText.size()))
        out.replace(p, 4, idText);
      send(c, out);
      return;
    }
    case Step::Kind::silence:
      return;
    case Step::Kind::close:
      ::shutdown(c->fd, SHUT_RDWR);
      return;
  }
}

void FakeAgent::send(const std::shared_ptr<Conn>& c, const std::string& bytes) {
  std::lock_guard wl(c->writeMu);
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
    // would end the test process. The rest of the message is then dropped.
    ssize_t n = ::send(c->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Passing through mu_ first means that a waiter holding the lock is already asleep when the
// notification comes. Callers must not hold mu_, which is not recursive.
void FakeAgent::notifyChange() {
  { std::lock_guard lk(mu_); }
  changed_.notify_all();
}

// ---- scripting ---------------------------------------------------------

void FakeAgent::reply(const std::string& method, Step step) { replies(method, {std::move(step)}); }

void FakeAgent::replies(const std::string& method, std::vector<Step> steps) {
  std::lock_guard lk(mu_);
  scripts_[method] = std::move(steps);
  // A new script starts at its first step, however many calls the old one served.
  served_[method] = 0;
}

void FakeAgent::fallback(Step step) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(step);
}

void FakeAgent::clearScripts() {
  std::lock_guard lk(mu_);
  scripts_.clear();
  served_.clear();
  fallback_.reset();
}

void FakeAgent::release(const std::string& gate) {
  {
    std::lock_guard lk(mu_);
    openGates_.insert(gate);
  }
  changed_.notify_all();
}

// A held answer that has not yet woken after a release checks the gate again, so closing it at
// once can keep that answer waiting.
void FakeAgent::closeGate(const std::string& gate) {
  std::lock_guard lk(mu_);
  openGates_.erase(gate);
}

void FakeAgent::publish(const std::string& name, std::optional<Json> payload, bool all) {
  Json ev = {{"jsonrpc", "2.0"}};
  if (payload) ev["result"] = *payload;
  ev["event"] = name;
  // Targets are copied under mu_ and written to after it is freed, as a client that does not read
  // can block the send.
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_)
      if (c->open && (all || c->subscribed)) targets.push_back(c);
  }
  for (auto& c : targets) send(c, ev.dump() + "\n");
}

void FakeAgent::writeRaw(const std::string& bytes) {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_)
      if (c->open) targets.push_back(c);
  }
  for (auto& c : targets) send(c, bytes);
}

void FakeAgent::closeConnections() {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard lk(mu_);
    targets = conns_;
  }
  // Shutting down rather than closing makes each blocked read return, so the reader threads end by
  // themselves.
  for (auto& c : targets) ::shutdown(c->fd, SHUT_RDWR);
}

// ---- the log -----------------------------------------------------------

std::vector<Call> FakeAgent::calls() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<Call> FakeAgent::calls(const std::string& method) const {
  std::lock_guard lk(mu_);
  std::vector<Call> out;
  for (const auto& c : log_)
    if (c.method == method) out.push_back(c);
  return out;
}

std::size_t FakeAgent::count(const std::string& method) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& c : log_) n += c.method == method;
  return n;
}

std::size_t FakeAgent::countAll() const {
  std::lock_guard lk(mu_);
  return log_.size();
}

void FakeAgent::clearCalls() {
  std::lock_guard lk(mu_);
  log_.clear();
}

int FakeAgent::accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

int FakeAgent::openConnections() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& c : conns_) n += c->open;
  return n;
}

bool FakeAgent::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  // The predicate usually reads the log through the locking accessors, so it
  // is evaluated without holding mu_; the short poll covers changes made
  // between the check and the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so the predicate is tried at least once even with a zero limit.
    if (pred()) return true;
    std::unique_lock lk(mu_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

// Counts the whole log, including calls made before the wait; use clearCalls() first to wait for
// new ones only.
bool FakeAgent::waitForCalls(const std::string& method, std::size_t n, std::chrono::milliseconds limit) {
  return waitFor([&] { return count(method) >= n; }, limit);
}

// ---- script files ------------------------------------------------------

static std::string stepFromJson(const Json& j, Step& out) {
  if (!j.is_object()) return "a step must be an object";
  // The first matching key wins, so a step with both "result" and "error" is a result. A false
  // "silence", "close" or "empty" counts as absent.
  if (j.contains("result")) {
    out = Step::result(j["result"]);
  } else if (j.contains("error")) {
    const Json& e = j["error"];
    if (!e.is_object()) return "\"error\" must be an object";
    std::optional<std::int64_t> status;
    if (e.contains("status") && e["status"].is_number_integer()) status = e["status"].get<std::int64_t>();
    out = Step::error(e.value("code", std::int64_t{-32603}), e.value("message", std::string("error")), status);
  } else if (j.contains("raw") && j["raw"].is_string()) {
    out = Step::raw(j["raw"].get<std::string>());
  } else if (j.value("silence", false)) {
    out = Step::silence();
  } else if (j.value("close", false)) {
    out = Step::close();
  } else if (j.value("empty", false)) {
    out = Step::empty();
  } else {
    return "a step needs one of result, error, raw, silence, close, empty";
  }
  if (j.contains("delay_ms") && j["delay_ms"].is_number()) {
    out.delay = std::chrono::milliseconds(j["delay_ms"].get<std::int64_t>());
  }
  return {};
}

// Scripts are installed method by method, so an error leaves those already read in place. The
// reason starts with the method name, as in "vol.list: a step must be an object".
std::string loadScript(FakeAgent& agent, const Json& script) {
  if (!script.is_object()) return "the script must be an object of method names";
  for (auto it = script.begin(); it != script.end(); ++it) {
    std::vector<Step> steps;
    if (it.value().is_array()) {
      for (const auto& s : it.value()) {
        Step st;
        if (auto e = stepFromJson(s, st); !e.empty()) return it.key() + ": " + e;
        steps.push_back(std::move(st));
      }
    } else {
      Step st;
      if (auto e = stepFromJson(it.value(), st); !e.empty()) return it.key() + ": " + e;
      steps.push_back(std::move(st));
    }
    agent.replies(it.key(), std::move(steps));
  }
  return {};
}

}  // namespace vorn::fakes
