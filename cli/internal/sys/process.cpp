#include "cli/internal/sys/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <stop_token>
#include <string_view>

#include "cli/internal/sys/env.hpp"
#include "cli/internal/sys/fd.hpp"


namespace vorn::sys {

namespace {

using Clock = std::chrono::steady_clock;

// The child's descriptors that the runner sets: 0..2 and the input's 3.
constexpr int kChildFds = 4;

// Moves a descriptor out of the child's set, so that the child's dup2 onto
// one of them never overwrites another of the pipes.
int aboveStdio(int fd) {
  if (fd < 0 || fd >= kChildFds) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kChildFds);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Status makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  r.reset(aboveStdio(p[0]));
  w.reset(aboveStdio(p[1]));
  if (!r || !w) return fail(errnoError("pipe", errno));
  return {};
}

void setNonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// write() to a pipe whose reader may be gone, without SIGPIPE reaching us:
// block it on this thread for the call and swallow one that the call raised.
ssize_t writeNoSignal(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

// Our environment with `extra` ("KEY=VALUE") added or replacing entries.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  auto keyOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::set<std::string_view> overridden;
  for (const auto& e : extra) overridden.insert(keyOf(e));
  std::vector<std::string> env;
  for (char* const* e = environment(); *e; ++e)
    if (!overridden.count(keyOf(*e))) env.emplace_back(*e);
  // Later entries of `extra` win over earlier ones with the same key.
  for (size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < extra.size() && !later; ++j) later = keyOf(extra[j]) == keyOf(extra[i]);
    if (!later) env.push_back(extra[i]);
  }
  return env;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Keeps the last `limit` bytes of `s` (0: all); true when some were dropped.
bool keepLast(std::string& s, size_t limit) {
  if (limit == 0 || s.size() <= limit) return false;
  s.erase(0, s.size() - limit);
  return true;
}

// Reads what is there now; false at end of stream or on error. With a limit,
// `to` holds at most twice that between calls (the end is cut to size once).
bool drain(int fd, std::string& to, size_t limit, bool& cut) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      to.append(buf, static_cast<size_t>(n));
      if (limit && to.size() > 2 * limit) cut = keepLast(to, limit) || cut;
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int pollTimeoutMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string RunResult::status() const {
  if (timedOut) return "context deadline exceeded";
  if (cancelled) return "context canceled";
  if (signal != 0) {
    const char* d = sigdescr_np(signal);
    std::string s = d ? d : "signal " + std::to_string(signal);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  if (exitCode != 0) return "exit status " + std::to_string(exitCode);
  return "";
}

Result<RunResult> run(const Context& ctx, const RunOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return fail("run: no program given");
  const std::string& prog = opts.argv[0];
  if (ctx.done()) return fail(prog + ": " + contextErrorText(ctx));

  Fd outR, outW, errR, errW, inR, inW;
  if (auto s = makePipe(outR, outW); !s) return fail(s.error().wrap(prog));
  if (!opts.combineOutput)
    if (auto s = makePipe(errR, errW); !s) return fail(s.error().wrap(prog));
  if (opts.input)
    if (auto s = makePipe(inR, inW); !s) return fail(s.error().wrap(prog));

  if (opts.inputFd != 0 && opts.inputFd != 3) return fail(prog + ": input on descriptor " + std::to_string(opts.inputFd));
  const bool onStdin = opts.input && opts.inputFd == 0;

  SpawnSetup sp;
  int rc = 0;
  if (onStdin)
    rc = posix_spawn_file_actions_adddup2(&sp.fa, inR.get(), 0);
  else
    rc = posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&sp.fa, outW.get(), 1);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&sp.fa, opts.combineOutput ? outW.get() : errW.get(), 2);
  if (!rc && opts.input && !onStdin) rc = posix_spawn_file_actions_adddup2(&sp.fa, inR.get(), opts.inputFd);
  if (!rc && !opts.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&sp.fa, opts.cwd.c_str());
  // Nothing else of ours reaches the child, whatever another thread opened
  // without O_CLOEXEC.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&sp.fa, opts.input && !onStdin ? opts.inputFd + 1 : 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (!rc) rc = posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!rc) rc = posix_spawnattr_setpgroup(&sp.attr, 0);
  if (!rc) rc = posix_spawnattr_setsigmask(&sp.attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&sp.attr, &all);
  if (rc) return fail(errnoError(prog, rc));

  std::vector<std::string> argvStore = opts.argv;
  std::vector<std::string> envStore = childEnv(opts.env);
  auto argv = cstrings(argvStore);
  auto envp = cstrings(envStore);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, prog.c_str(), &sp.fa, &sp.attr, argv.data(), envp.data());
  if (rc != 0) return fail(errnoError(prog, rc));

  // The child holds its ends now.
  inR.reset();
  outW.reset();
  errW.reset();
  setNonblocking(outR.get());
  if (errR) setNonblocking(errR.get());
  if (inW) setNonblocking(inW.get());

  // Cancellation wakes the poll below through an eventfd.
  Fd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback onStop(ctx.stop, [&stopFd] {
    if (stopFd) {
      uint64_t one = 1;
      (void)!::write(stopFd.get(), &one, sizeof one);
    }
  });
  // Exit of the child is seen through a pidfd; without one, by polling.
  Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  RunResult res;
  std::string_view input = opts.input ? std::string_view(*opts.input) : std::string_view();
  if (inW && input.empty()) inW.reset();

  enum class Phase { Running, Terminating, Killed } phase = Phase::Running;
  std::optional<Clock::time_point> phaseEnd;
  bool exited = false;
  bool reapedElsewhere = false;

  auto checkExited = [&] {
    if (exited) return;
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid (and process group id)
    // cannot be reused while we may still signal the group.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) exited = true;
    } else if (errno == ECHILD) {
      // Reaped behind our back (SIGCHLD ignored, or a waitpid(-1) elsewhere).
      exited = reapedElsewhere = true;
    }
  };

  for (;;) {
    const bool pipesOpen = outR || errR;
    if (!pipesOpen && exited) break;

    // Context done: SIGTERM to the whole group, SIGKILL after the grace.
    if (phase == Phase::Running && ctx.done()) {
      (ctx.cancelled() ? res.cancelled : res.timedOut) = true;
      inW.reset();
      ::kill(-pid, SIGTERM);
      phase = Phase::Terminating;
      phaseEnd = Clock::now() + opts.termGrace;
    }
    if (phase == Phase::Terminating && Clock::now() >= *phaseEnd) {
      ::kill(-pid, SIGKILL);
      phase = Phase::Killed;
      // Output still held by something that left the group is not waited for long.
      phaseEnd = Clock::now() + std::chrono::seconds(1);
    }
    if (phase == Phase::Killed && Clock::now() >= *phaseEnd) break;

    pollfd fds[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1;
    if (outR) { iOut = n; fds[n++] = {outR.get(), POLLIN, 0}; }
    if (errR) { iErr = n; fds[n++] = {errR.get(), POLLIN, 0}; }
    if (inW) { iIn = n; fds[n++] = {inW.get(), POLLOUT, 0}; }
    if (phase == Phase::Running && stopFd) fds[n++] = {stopFd.get(), POLLIN, 0};
    if (!exited && pidFd) { iPid = n; fds[n++] = {pidFd.get(), POLLIN, 0}; }

    std::optional<Clock::time_point> until = phase == Phase::Running ? ctx.deadline : phaseEnd;
    int timeout = pollTimeoutMs(until);
    if (!exited && !pidFd) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    if (phase == Phase::Running && !stopFd && ctx.stop.stop_possible())
      timeout = timeout < 0 ? 10 : std::min(timeout, 10);

    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) {
      // Cannot wait any more: make sure the child ends, then reap it.
      ::kill(-pid, SIGKILL);
      break;
    }
    if (pr > 0) {
      if (iOut >= 0 && fds[iOut].revents && !drain(outR.get(), res.out, opts.outputLimit, res.outputCut)) outR.reset();
      if (iErr >= 0 && fds[iErr].revents && !drain(errR.get(), res.err, opts.outputLimit, res.outputCut)) errR.reset();
      if (iIn >= 0 && fds[iIn].revents) {
        if (fds[iIn].revents & (POLLERR | POLLHUP)) {
          inW.reset();
        } else {
          ssize_t w = writeNoSignal(inW.get(), input.data(), std::min<size_t>(input.size(), 1 << 16));
          if (w > 0) input.remove_prefix(static_cast<size_t>(w));
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) inW.reset();
        }
      }
      if (iPid >= 0 && fds[iPid].revents) checkExited();
    }
    if (!pidFd) checkExited();
  }

  if (keepLast(res.out, opts.outputLimit)) res.outputCut = true;
  if (keepLast(res.err, opts.outputLimit)) res.outputCut = true;
  // Asked to end: whatever of the group outlived its leader is killed too.
  if (phase != Phase::Running && !reapedElsewhere) ::kill(-pid, SIGKILL);
  int st = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) {
    // Its status went to whoever reaped it; all we know is that it ended.
  } else if (WIFEXITED(st)) {
    res.exitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res.signal = WTERMSIG(st);
  }
  return res;
}

}  // namespace vorn::sys
