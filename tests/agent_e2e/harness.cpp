/*
 * Runs agents for the tests and talks to them. ServedAgent and serveOnce run one on a thread of
 * the test process, while AgentProcess starts the real program with a home, environment and output
 * files of its own. LineClient and callAsUser exchange JSON lines over the socket, the latter from
 * a forked child under another uid. In-process agents must be listening before a client connects,
 * so waitListening comes first. What the threads share, namely log lines, the Serve result and the
 * gates, is guarded by a mutex in each object.
 */
#include "tests/agent_e2e/harness.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "cli/internal/sys/file.hpp"
#include "tests/support/socket.hpp"

extern char** environ;

namespace vorn::agenttest {

// ---- LogLines ----------------------------------------------------------------

std::shared_ptr<agent::Logger> LogLines::logger() {
  // The logger keeps a pointer to this object, so LogLines must outlive every agent that logs to
  // it. Each line is copied, since a string_view does not own its text.
  return std::make_shared<agent::Logger>([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogLines::contains(const std::string& part) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// ---- ServedAgent -------------------------------------------------------------

ServedAgent::ServedAgent(std::string socketPath, const std::function<void(agent::Agent&)>& setup,
                         agent::Options opts)
    : socket_(std::move(socketPath)) {
  agent_ = std::make_unique<agent::Agent>(std::move(opts), log_.logger());
  // Runs before the thread starts, so setup can change the agent without racing with Serve.
  if (setup) setup(*agent_);
  // result_ stays empty until Serve returns, and serving() reads its presence as the sign that
  // Serve has ended.
  thread_ = std::thread([this] {
    sys::Context ctx{stop_.get_token(), std::nullopt};
    auto r = agent_->Serve(ctx, socket_);
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  });
}

// The Serve thread uses agent_, so it is joined before the agent is destroyed.
ServedAgent::~ServedAgent() {
  (void)stop();
  agent_.reset();  // waits for connection and request threads
}

bool ServedAgent::serving() const {
  std::lock_guard lock(mu_);
  return !result_.has_value();
}

// The wait also ends when Serve has already returned, so that a refusal is not polled until time
// runs out; the last serving() then turns that case into false.
bool ServedAgent::waitListening() {
  return eventually([&] {
    if (!serving()) return true;
    auto c = sys::connectUnix(sys::Context{}.withTimeout(1s), socket_);
    return c.has_value();
  }) && serving();
}

// Can be called again, as the destructor does: the thread is joined once and the stored result is
// returned each time.
sys::Status ServedAgent::stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return result_.value_or(sys::Status{});
}

sys::Status serveOnce(const std::string& socketPath) {
  LogLines log;
  agent::Agent a(agent::Options{}, log.logger());
  std::stop_source stop;
  sys::Status result;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    // Written by the thread and read only after join(), so it needs no lock; only ended is polled
    // while the thread runs.
    result = a.Serve(sys::Context{stop.get_token(), std::nullopt}, socketPath);
    ended = true;
  });
  // Either Serve refused at once, or it listens: then stop it.
  eventually([&] { return ended || log.contains("listening on"); });
  stop.request_stop();
  t.join();
  // A clean return without the listening line in the log would look like success, so it is made a
  // failure.
  if (result && !log.contains("listening on")) return sys::fail("serve ended without listening");
  return result;
}

// ---- LineClient --------------------------------------------------------------

LineClient::LineClient(const std::string& socketPath) {
  // A failed connection does not throw: reader_ stays null and readLine gives nullopt.
  auto c = sys::connectUnix(sys::Context{}.withTimeout(kPatience), socketPath);
  if (c) {
    fd_ = std::move(*c);
    reader_ = std::make_unique<sys::LineReader>(fd_.get());
  }
}

void LineClient::send(const std::string& text) {
  auto st = sys::writeAll(sys::Context{}.withTimeout(kPatience), fd_.get(), text);
  if (!st) throw std::runtime_error("send: " + st.error().text());
}

// Closes only the sending direction, so replies can still be read after the agent sees the end of
// input.
void LineClient::shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

std::optional<std::string> LineClient::readLine(std::chrono::milliseconds wait) {
  if (!reader_) return std::nullopt;
  auto line = reader_->next(sys::Context{}.withTimeout(wait), 64u << 20);
  if (!line) return std::nullopt;
  return *line;
}

std::optional<json> LineClient::readJSON() {
  auto line = readLine();
  if (!line) return std::nullopt;
  return json::parse(*line);
}

// Returns the first line that is not an event, without comparing its id, so a client should have
// one request outstanding at a time. Events met on the way are dropped. A null value means that no
// line came.
json LineClient::call(const std::string& method, const json& params, const json& id) {
  sendLine(requestLine(method, params, id));
  for (;;) {
    auto j = readJSON();
    if (!j) return json();
    if (j->contains("event")) continue;
    return *j;
  }
}

std::string requestLine(const std::string& method, const json& params, const json& id) {
  json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // An empty object or a null leaves params out of the request altogether.
  if (!params.empty()) r["params"] = params;
  return r.dump();
}

// ---- Gates -------------------------------------------------------------------

void Gates::open(const std::string& key) {
  std::lock_guard lock(mu_);
  // A gate stays open, so opening it before anyone waits is fine.
  open_[key] = true;
  cv_.notify_all();
}

void Gates::openAll() {
  std::lock_guard lock(mu_);
  all_ = true;
  cv_.notify_all();
}

void Gates::wait(const std::string& key) {
  std::unique_lock lock(mu_);
  // Counted before blocking and never lowered, so waitStarted can tell that n callers have arrived
  // even while all of them are held.
  ++started_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return all_ || open_[key]; });
}

size_t Gates::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool Gates::waitStarted(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return started_ >= n; });
}

// ---- the program ---------------------------------------------------------------

bool runningAsRoot() { return ::geteuid() == 0; }

AgentHome::AgentHome() {
  if (!runningAsRoot()) {
    dir_ = tmp_ / "home";
    ::mkdir(dir_.c_str(), 0700);
    return;
  }
  // mkdtemp made the parent 0700 and ours: let the user pass through it.
  ::chmod(tmp_.path().c_str(), 0711);
  dir_ = tmp_ / "home";
  ::mkdir(dir_.c_str(), 0700);
  // The home must belong to kNobody, the user AgentProcess switches to for As::User when the tests
  // run as root.
  if (::chown(dir_.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown home failed");
}

// Runs the program directly when the wanted identity is the one the tests already have. Root
// switches to kNobody for As::User; an ordinary user gets root through a namespace for As::Root.
// Numbered output files keep several runs in one home apart.
AgentProcess::AgentProcess(const AgentHome& home, std::vector<std::string> args,
                           std::map<std::string, std::string> env, As as) {
  static int counter = 0;
  int n = ++counter;
  outFile_ = home.path("out-" + std::to_string(n) + ".txt");
  errFile_ = home.path("err-" + std::to_string(n) + ".txt");

  std::vector<std::string> argv = {VORN_AGENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  if (runningAsRoot() && as == As::User) {
    auto cmd = testsupport::commandAs(kNobody, VORN_AGENT_BIN, args);
    if (!cmd) throw std::runtime_error(cmd.error().text());
    argv = std::move(*cmd);
  } else if (!runningAsRoot() && as == As::Root) {
    argv = testsupport::commandAsNamespaceRoot(VORN_AGENT_BIN, args);
  }

  // The child gets only these variables and the caller's, which win over the defaults; nothing is
  // inherited from the test's own environment.
  std::map<std::string, std::string> vars = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.dir()},
      {"VORNVALE_CONFIG_DIR", home.path("config")},
      {"VORN_CONFIG_DIR", home.path("vorn")},
      {"VORN_AGENT_SOCKET", home.socketPath()},
      {"TZ", "UTC"},
  };
  for (auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : vars) envs.push_back(k + "=" + v);

  // These arrays point into argv and envs, so neither may change until posix_spawn has returned.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals survive an exec. The child starts with none blocked and all at
  // their defaults, so signals sent by a test act as they would in a normal start.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used, not errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + ::strerror(rc));
}

// Once exit_ is set the child has been reaped and its pid may belong to another process, so it is
// killed only while exit_ is empty.
AgentProcess::~AgentProcess() {
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void AgentProcess::signal(int sig) { ::kill(pid_, sig); }

// More than a query: the call that finds the child ended also reaps it and stores its status and
// output, which wait() then returns.
bool AgentProcess::running() {
  if (exit_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  Exit e;
  testsupport::setExit(e, st);
  e.out = testsupport::readFile(outFile_);
  e.err = testsupport::readFile(errFile_);
  exit_ = e;
  return false;
}

// A child that outlasts the first wait is killed and then reaped, so such a run shows up as ended
// by SIGKILL.
Exit AgentProcess::wait() {
  if (!eventually([&] { return !running(); }, 10ms)) {
    ::kill(pid_, SIGKILL);
    eventually([&] { return !running(); });
  }
  return exit_.value_or(Exit{});
}

std::string AgentProcess::err() const { return testsupport::readFile(errFile_); }

Exit runAgent(const AgentHome& home, std::vector<std::string> args, std::map<std::string, std::string> env,
              As as) {
  AgentProcess p(home, std::move(args), std::move(env), as);
  return p.wait();
}

// Changes uid in a forked child, so the test process keeps its own. The address and message are
// built before the fork, because the child makes only system calls. Failures come back as text
// beginning with "error:".
std::string callAsUser(uid_t uid, const std::string& socketPath, const std::string& line) {
  sockaddr_un addr = testsupport::unixAddress(socketPath);
  std::string msg = line + "\n";
  int pipefd[2];
  // Close-on-exec keeps the write end out of programs spawned meanwhile; a copy held there would
  // delay the end of input awaited below.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return "error: pipe";
  static char buf[65536];

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on.
    ::alarm(60);
    ::close(pipefd[0]);
    if (!testsupport::becomeUser(uid)) {
      (void)!::write(pipefd[1], "error: setuid", 13);
      ::_exit(1);
    }
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      (void)!::write(pipefd[1], "error: connect", 14);
      ::_exit(1);
    }
    (void)!::write(s, msg.data(), msg.size());
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(s, buf + got, sizeof buf - got);
      if (n <= 0) break;
      size_t before = got;
      got += static_cast<size_t>(n);
      // Only the newly read bytes need searching. The reply ends at its first newline or when the
      // buffer is full.
      if (::memchr(buf + before, '\n', got - before)) break;
    }
    (void)!::write(pipefd[1], buf, got);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int st;
  ::waitpid(pid, &st, 0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vorn::agenttest
