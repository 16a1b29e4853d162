#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "cli/internal/sys/process.hpp"

extern char** environ;

namespace vorn::testsupport {

void setExit(Proc& p, int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    p.code = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    p.code = -1;
    p.signal = WTERMSIG(waitStatus);
  }
}

void Running::signal(int sig) const { ::kill(pid_, sig); }

void Running::type(std::string_view text) const {
  if (master_ < 0) throw std::logic_error("type: the program has no terminal");
  (void)!::write(master_, text.data(), text.size());
}

bool Running::echoOn() const {
  termios t{};
  return slave_ >= 0 && ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  auto nameOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  auto setLater = [&](std::string_view name, size_t from) {
    for (size_t i = from; i < extra.size(); ++i)
      if (nameOf(extra[i]) == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!setLater(nameOf(*e), 0)) env.emplace_back(*e);
  for (size_t i = 0; i < extra.size(); ++i)
    if (!setLater(nameOf(extra[i]), i + 1)) env.push_back(extra[i]);
  return env;
}

std::shared_mutex& environmentLock() {
  static std::shared_mutex mu;
  return mu;
}

namespace {

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is there without blocking; false at the end of input (or EIO
// from a pty master whose slave is gone).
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

Proc runPlain(const std::vector<std::string>& argv, const RunOptions& o) {
  sys::RunOptions so;
  so.argv = argv;
  so.env = o.env;
  if (o.in == Stdin::Pipe) so.input = o.input;
  auto r = sys::run(sys::Context{}.withTimeout(o.timeout), so);
  if (!r) throw std::runtime_error("cannot start " + argv.at(0) + ": " + r.error().text());
  return Proc{r->exitCode, r->signal, std::move(r->out), std::move(r->err), r->timedOut};
}

// A terminal or watched run: fork and exec, then read both outputs (and the
// terminal) until they close, showing the watch each growth.
Proc runForked(const std::vector<std::string>& argv, const RunOptions& o, TerminalState* terminal) {
  if (o.in == Stdin::Pipe) throw std::logic_error("a watched run takes stdin /dev/null or a terminal");
  // Everything the child needs is made before fork: it only dups and execs.
  std::vector<std::string> args = argv, envs = environmentWith(o.env);
  std::vector<char*> cargv = cstrings(args), cenv = cstrings(envs);

  int in = -1, master = -1, slave = -1;
  if (o.in == Stdin::Pty) {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    for (int fd : {master, slave}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!o.input.empty()) (void)!::write(master, o.input.data(), o.input.size());
    in = slave;
  } else {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int outp[2], errp[2];
  if (in < 0 || ::pipe2(errp, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  if (o.outTerminal) {
    // A terminal for standard output alone, its bytes passed as written.
    if (::openpty(&outp[0], &outp[1], nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    for (int fd : {outp[0], outp[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    termios t{};
    ::tcgetattr(outp[1], &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(outp[1], TCSANOW, &t);
  } else if (::pipe2(outp, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::dup2(in, 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (in != slave) ::close(in);
  ::close(outp[1]);
  ::close(errp[1]);
  for (int fd : {master, outp[0], errp[0]})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  Proc proc;
  std::string screen;
  Running running(pid, master, slave, proc, screen);
  const auto deadline = Clock::now() + o.timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3] = {{outOpen ? outp[0] : -1, POLLIN, 0}, {errOpen ? errp[0] : -1, POLLIN, 0}, {master, POLLIN, 0}};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int r = ::poll(fds, 3, static_cast<int>(std::clamp<long long>(left, 0, 1000)));
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      if (!proc.timedOut) {
        ::kill(-pid, SIGKILL);
        proc.timedOut = true;
      } else if (Clock::now() >= deadline + std::chrono::seconds(10)) {
        break;  // something outside its group holds the outputs open
      }
    }
    std::size_t before = proc.out.size() + proc.err.size();
    if (outOpen && fds[0].revents) outOpen = drain(outp[0], proc.out);
    if (errOpen && fds[1].revents) errOpen = drain(errp[0], proc.err);
    if (master >= 0 && (fds[2].revents & POLLIN)) drain(master, screen);
    if (o.watch && proc.out.size() + proc.err.size() != before) o.watch(running);
  }
  ::close(outp[0]);
  ::close(errp[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  setExit(proc, status);
  if (master >= 0) {
    drain(master, screen);
    if (terminal) *terminal = TerminalState{std::move(screen), running.echoOn()};
    ::close(master);
    ::close(slave);
  }
  return proc;
}

}  // namespace

Proc run(const std::vector<std::string>& argv, const RunOptions& o, TerminalState* terminal) {
  if (argv.empty()) throw std::logic_error("run: no program");
  std::shared_lock lock(environmentLock());
  if (o.in != Stdin::Pty && !o.watch && !o.outTerminal) return runPlain(argv, o);
  return runForked(argv, o, terminal);
}

}  // namespace vorn::testsupport
