#include "tests/support/inprocess.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/update.hpp"
#include "cli/internal/sys/buildfacts.hpp"
#include "cli/internal/sys/env.hpp"

namespace vorn::testsupport {

namespace {

// What a run could leave changed in the process, which a program's end would
// have undone: compared before and after every run.
struct Marks {
  std::string umask;  // as /proc/self/status gives it (reading it changes nothing)
  std::string cwd;
  std::optional<std::string> tz;
  std::vector<std::string> handlers;  // "SIGNAL handler flags"

  bool operator==(const Marks&) const = default;
};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM,
                            SIGUSR1, SIGUSR2, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

Marks marksNow() {
  Marks m;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) m.umask = line;
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) m.cwd = buf;
  if (const char* tz = std::getenv("TZ")) m.tz = tz;
  for (int sig : kSignals) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    m.handlers.push_back(fmt::format("{} {} {:#x}", sig, reinterpret_cast<void*>(sa.sa_handler),
                                     static_cast<unsigned>(sa.sa_flags)));
  }
  return m;
}

std::string describe(const Marks& m) {
  return fmt::format("{} cwd {} TZ {} handlers [{}]", m.umask, m.cwd, m.tz.value_or("(unset)"),
                     fmt::join(m.handlers, ", "));
}

void setTZ(const std::optional<std::string>& tz) {
  if (tz)
    ::setenv("TZ", tz->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// Reads fd to its end into `to`, then closes it.
void readAll(int fd, std::string& to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      to.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
}

// Writes `text` to fd, as much as its reader takes, then closes it. SIGPIPE
// is blocked on this thread: a run that leaves its input unread is no fault.
void writeAll(int fd, const std::string& text) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
}

void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
}

std::FILE* fileOn(int fd, const char* mode) {
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) throw std::runtime_error(fmt::format("fdopen: {}", std::strerror(errno)));
  return f;
}

}  // namespace

Proc runVornInProcess(const std::vector<std::string>& args, RunOptions o) {
  if (o.in == Stdin::Pty || o.watch || o.outTerminal)
    throw std::logic_error("runVornInProcess: no terminal and no watch here; runVorn starts the program for those");
  std::unique_lock turn(environmentLock());
  const Marks before = marksNow();

  // The environment the program would get, as vorn's code reads it; TZ in
  // the process too, for the C library's local time.
  const std::vector<std::string> env = environmentWith(vornEnvironment(o.env));
  std::optional<std::string> tz;
  for (const auto& e : env)
    if (e.starts_with("TZ=")) tz = e.substr(3);
  struct TZScope {
    const Marks& before;
    bool own;
    ~TZScope() {
      if (own) setTZ(before.tz);
    }
  } tzScope{before, tz != before.tz};
  if (tzScope.own) setTZ(tz);
  sys::EnvOverride environment(env);

  // Standard streams: pipes read apart, input /dev/null or a pipe that ends.
  Proc p;
  int outPipe[2], errPipe[2];
  makePipe(outPipe);
  makePipe(errPipe);
  std::jthread outReader(readAll, outPipe[0], std::ref(p.out));
  std::jthread errReader(readAll, errPipe[0], std::ref(p.err));
  std::jthread inWriter;
  std::FILE* in = nullptr;
  if (o.in == Stdin::Pipe) {
    int inPipe[2];
    makePipe(inPipe);
    inWriter = std::jthread(writeAll, inPipe[1], o.input);
    in = fileOn(inPipe[0], "r");
  } else {
    in = std::fopen("/dev/null", "re");
    if (!in) throw std::runtime_error(fmt::format("/dev/null: {}", std::strerror(errno)));
  }
  std::FILE* out = fileOn(outPipe[1], "w");
  std::FILE* err = fileOn(errPipe[1], "w");
  std::setvbuf(err, nullptr, _IONBF, 0);

  // The configuration lock's notice, which vorn writes to the process's
  // standard error, goes to the run's.
  struct WaitScope {
    config::LockWait theirs = config::setLockWait({});
    ~WaitScope() { config::setLockWait(theirs); }
  } waitScope;
  config::LockWait wait = waitScope.theirs;
  wait.say = [err](std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)std::fwrite(line.data(), 1, line.size(), err);
  };
  config::setLockWait(wait);

  // The run, on a thread of its own as a program's main would be.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread runner([&] {
    try {
      cmd::app a;
      {
        const auto& facts = sys::buildFacts();
        a.build = {facts.version, facts.commit, facts.date};
      }
      a.out = out;
      a.errOut = err;
      a.in = in;
      p.code = cmd::run(a, args) & 0xff;
    } catch (const std::exception& e) {
      // As the program ends: terminate, then SIGABRT.
      (void)std::fprintf(err, "terminate called after throwing an instance of '%s'\n  what():  %s\n", typeid(e).name(),
                         e.what());
      p.code = -1;
      p.signal = SIGABRT;
    } catch (...) {
      (void)std::fprintf(err, "terminate called after throwing an exception\n");
      p.code = -1;
      p.signal = SIGABRT;
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, o.timeout, [&] { return done; })) {
      // A thread cannot be killed, and the run still uses this frame.
      std::fprintf(stderr, "vorn %s: still running in this process after %lld ms; the test program ends here\n",
                   fmt::format("{}", fmt::join(args, " ")).c_str(), static_cast<long long>(o.timeout.count()));
      std::abort();
    }
  }
  runner.join();
  std::fclose(out);
  std::fclose(err);
  std::fclose(in);
  outReader.join();
  errReader.join();
  if (inWriter.joinable()) inWriter.join();

  const Marks after = [&] {
    // As the process stands once the run's TZ is undone.
    if (tzScope.own) setTZ(before.tz);
    tzScope.own = false;
    return marksNow();
  }();
  if (after != before)
    throw std::logic_error(fmt::format("vorn {} left the process changed:\n  before: {}\n  after:  {}",
                                       fmt::join(args, " "), describe(before), describe(after)));
  return p;
}

}  // namespace vorn::testsupport
