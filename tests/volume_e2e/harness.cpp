#include "tests/volume_e2e/harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "cli/internal/sys/process.hpp"

extern char** environ;

namespace vorn::volumetest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-vol-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Proc runVorn(const std::vector<std::string>& args, const std::optional<std::string>& input,
             const std::vector<std::string>& env) {
  sys::RunOptions o;
  o.argv = {VORN_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.input = input;
  o.env = env;
  auto r = sys::run(sys::Context{}.withTimeout(std::chrono::minutes(2)), o);
  if (!r) throw std::runtime_error("cannot start vorn: " + r.error().text());
  if (r->timedOut) throw std::runtime_error("vorn did not finish within 2 minutes");
  return Proc{r->exitCode, r->signal, r->out, r->err};
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Reads what is there without blocking; false at the end of input.
bool drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

Proc runVornInterrupted(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::function<bool(const std::string& out)>& onOutput) {
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");

  // Everything the child needs is built before fork: it only dups and execs.
  std::vector<std::string> argvs{VORN_BIN};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvs) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Our environment with `env` added; a later entry of a name wins.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> envs;
  for (auto& [name, kv] : vars) envs.push_back(kv);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::dup2(devnull, 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(devnull);
  ::close(outp[1]);
  ::close(errp[1]);
  for (int fd : {outp[0], errp[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + std::chrono::minutes(2);  // a guard against a hung child
  Proc result;
  bool outOpen = true, errOpen = true, interrupted = false, killed = false;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? outp[0] : -1, POLLIN, 0}, {errOpen ? errp[0] : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() > giveUp && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    bool grew = false;
    if (outOpen && fds[0].revents) {
      std::size_t before = result.out.size();
      outOpen = drain(outp[0], result.out);
      grew = result.out.size() != before;
    }
    if (errOpen && fds[1].revents) errOpen = drain(errp[0], result.err);
    if (grew && !interrupted && onOutput(result.out)) {
      interrupted = true;
      ::kill(pid, SIGINT);
    }
  }
  ::close(outp[0]);
  ::close(errp[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) throw std::runtime_error("vorn did not finish within 2 minutes");
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// ---------------------------------------------------------------- full backlog

FullBacklogListener::FullBacklogListener(const std::string& path) : path_(path) {
  sockaddr_un addr = addressOf(path);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 0) != 0)
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  // One connection that is never accepted fills a queue of length zero.
  queuedFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  (void)::connect(queuedFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

FullBacklogListener::~FullBacklogListener() {
  if (queuedFd_ >= 0) ::close(queuedFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  ::unlink(path_.c_str());
}

bool FullBacklogListener::full() const {
  sockaddr_un addr = addressOf(path_);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::close(fd);
  return r != 0 && e == EAGAIN;
}

// ---------------------------------------------------------------- foreign agent

ForeignAgent::ForeignAgent() {
  if (::geteuid() != 0) return;
  // A folder the other user can reach and make its socket in.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-foreign-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  path_ = dir_ + "/agent.sock";
  if (::chmod(dir_.c_str(), 01777) != 0) return;
  sockaddr_un addr = addressOf(path_);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;

  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    ::close(ready[0]);
    ::alarm(60);  // never outlives a broken test
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0)
      ::_exit(11);
    char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(12);
    ::close(ready[1]);
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) ::_exit(0);
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) ::_exit(13);
    std::string line;
    char buf[512];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 10000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
      if (line.find('\n') != std::string::npos) {
        static const char reply[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"removed\":\"x\"}}\n";
        (void)!::write(c, reply, sizeof reply - 1);
        ::_exit(1);
      }
    }
    ::_exit(line.empty() ? 0 : 1);
  }
  ::close(ready[1]);
  char ok = 0;
  ssize_t n = ::read(ready[0], &ok, 1);
  ::close(ready[0]);
  pid_ = pid;
  if (n != 1) {
    sawRequest();
    pid_ = -1;
  }
}

bool ForeignAgent::sawRequest() {
  if (pid_ <= 0) return false;
  if (!done_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    done_ = true;
    saw_ = WIFEXITED(status) && WEXITSTATUS(status) == 1;
  }
  return saw_;
}

ForeignAgent::~ForeignAgent() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    sawRequest();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace vorn::volumetest
