#include "tests/volume_e2e/harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/other_user.hpp"
#include "tests/support/socket.hpp"
#include "tests/support/vorn.hpp"

namespace vorn::volumetest {


std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

Proc runVornInterrupted(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::function<bool(const std::string& out)>& onOutput) {
  std::size_t seen = 0;
  bool interrupted = false;
  // Standard output is a terminal, as a watch is meant for.
  testsupport::RunOptions o{.env = env, .outTerminal = true};
  o.watch = [&](testsupport::Running& r) {
    if (interrupted || r.out().size() == seen) return;  // only new standard output counts
    seen = r.out().size();
    if (onOutput(r.out())) {
      interrupted = true;
      r.signal(SIGINT);
    }
  };
  return testsupport::runVorn(args, o);
}

// ---------------------------------------------------------------- full backlog

FullBacklogListener::FullBacklogListener(const std::string& path) : path_(path) {
  sockaddr_un addr = testsupport::unixAddress(path);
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
  sockaddr_un addr = testsupport::unixAddress(path_);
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
  path_ = dir_ / "agent.sock";
  if (::chmod(dir_.path().c_str(), 01777) != 0) return;
  sockaddr_un addr = testsupport::unixAddress(path_);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;

  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    ::close(ready[0]);
    ::alarm(60);  // never outlives a broken test
    if (!testsupport::becomeUser(testsupport::kOtherUser)) ::_exit(10);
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
}

}  // namespace vorn::volumetest
