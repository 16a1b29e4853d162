#include "tests/auth_e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/internal/sys/process.hpp"

extern char** environ;

namespace vorn::authtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-auth-XXXXXX").string();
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
  return Proc{r->exitCode, r->signal, r->out, r->err};
}

namespace {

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
    return false;  // end of input, or EIO from a pty without a reader
  }
}

bool echoOn(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

}  // namespace

TerminalRun runVornAtTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                              const std::string& waitFor, const std::string& typed, bool interrupt) {
  TerminalRun result;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");

  // Everything the child needs is built before fork: it only dups and execs.
  std::vector<std::string> argvs{VORN_BIN};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvs) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& add : env)
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(add).substr(0, add.find('=') + 1)) replaced = true;
    if (!replaced) envs.emplace_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::dup2(slave, 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    if (slave > 2) ::close(slave);
    ::close(master);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outp[1]);
  ::close(errp[1]);
  for (int fd : {master, outp[0], errp[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  bool outOpen = true, errOpen = true, acted = false;
  while (outOpen || errOpen) {
    pollfd fds[3] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}, {master, POLLIN, 0}};
    // A guard against a hung child, not a measurement.
    if (::poll(fds, 3, 60000) == 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (outOpen && fds[0].revents) outOpen = drain(outp[0], result.proc.out);
    if (errOpen && fds[1].revents) errOpen = drain(errp[0], result.proc.err);
    if (fds[2].revents & POLLIN) drain(master, result.screen);
    if (!acted && result.proc.err.find(waitFor) != std::string::npos) {
      acted = true;
      result.promptSeen = true;
      result.echoOffAtPrompt = !echoOn(slave);
      if (interrupt) {
        ::kill(pid, SIGINT);
      } else {
        ssize_t n = ::write(master, typed.data(), typed.size());
        (void)n;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  drain(master, result.screen);
  result.echoOnAfter = echoOn(slave);
  if (WIFEXITED(status)) {
    result.proc.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.proc.signal = WTERMSIG(status);
  }
  for (int fd : {master, slave, outp[0], errp[0]}) ::close(fd);
  return result;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string versionOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace vorn::authtest
