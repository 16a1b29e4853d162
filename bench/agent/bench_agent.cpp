// Load on the agent socket: 50 connections each making 1,000 agent.version
// calls one after the other. Prints calls per second, latency and the
// server's CPU time per call (the process's, less what the client threads
// used), as a ratio against plain line echo over the same kind of socket
// (the floor any JSON-RPC server on a unix socket stands on), and checks
// that the agent's threads and descriptors return to where they were. With several rounds the
// two take turns, echo then agent, and each figure is the median of its
// rounds; the last line ("figures ...") is for bench/run.
//
//   bench_agent [connections] [calls per connection] [rounds]
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/agent/agent.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
size_t threadCount() { return countEntries("/proc/self/task"); }
size_t fdCount() { return countEntries("/proc/self/fd") - 1; }  // less the one opendir holds

int dial(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return s;
}

// One blocking round trip: write the line, read up to the next line feed.
bool roundTrip(int s, const std::string& line, std::string& buf) {
  if (::send(s, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
  buf.clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.back() == '\n') return true;
  }
}

struct Result {
  double seconds = 0;
  std::vector<double> latencies;  // microseconds
  size_t failures = 0;
  double serverCpu = 0;  // seconds of CPU the process used beyond its client threads
};

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// expect: text every reply must hold ("" for any).
Result load(const std::string& path, int conns, int calls, const std::string& expect) {
  Result r;
  std::vector<std::vector<double>> per(conns);
  std::atomic<size_t> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> clientCpu(conns, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < conns; ++c) {
    clients.emplace_back([&, c] {
      int s = dial(path);
      std::string buf;
      per[c].reserve(calls);
      ++ready;
      while (!go) std::this_thread::yield();
      const double cpu0 = cpuSeconds(RUSAGE_THREAD);
      for (int i = 0; i < calls; ++i) {
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"agent.version"})" "\n";
        auto t0 = Clock::now();
        if (!roundTrip(s, line, buf) || buf.find(expect) == std::string::npos) ++failures;
        per[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      clientCpu[c] = cpuSeconds(RUSAGE_THREAD) - cpu0;
      ::close(s);
    });
  }
  while (ready < conns) std::this_thread::yield();
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  go = true;
  for (auto& t : clients) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.serverCpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  for (double c : clientCpu) r.serverCpu -= c;
  for (auto& v : per) r.latencies.insert(r.latencies.end(), v.begin(), v.end());
  std::sort(r.latencies.begin(), r.latencies.end());
  r.failures = failures;
  return r;
}

double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[i];
}

// The floor: a thread per connection echoing each line back.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0) {
      std::perror("echo listen");
      std::exit(1);
    }
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::thread accepter_;
};

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  return n == 0 ? 0 : n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// The rounds of one server, summed up: medians of each round's figures.
struct Summary {
  double callsPerSecond = 0, p50 = 0, p99 = 0, max = 0;
  double cpuPerCall = 0;  // microseconds of the server's CPU
  size_t failures = 0;
};

Summary summarize(const std::vector<Result>& rounds, int calls) {
  std::vector<double> rate, p50, p99, max, cpu;
  Summary s;
  for (const Result& r : rounds) {
    rate.push_back(calls / r.seconds);
    cpu.push_back(r.serverCpu * 1e6 / calls);
    p50.push_back(pct(r.latencies, 50));
    p99.push_back(pct(r.latencies, 99));
    max.push_back(r.latencies.empty() ? 0 : r.latencies.back());
    s.failures += r.failures;
  }
  s.callsPerSecond = median(rate);
  s.p50 = median(p50);
  s.p99 = median(p99);
  s.max = median(max);
  s.cpuPerCall = median(cpu);
  return s;
}

void report(const char* name, const Summary& s, int calls) {
  std::printf("%-6s %8d calls: %9.0f calls/s, p50 %7.1f us, p99 %7.1f us, max %8.1f us, CPU %5.1f us/call, failures %zu\n",
              name, calls, s.callsPerSecond, s.p50, s.p99, s.max, s.cpuPerCall, s.failures);
}

}  // namespace

int main(int argc, char** argv) {
  int conns = argc > 1 ? std::atoi(argv[1]) : 50;
  int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  if (conns < 1 || calls < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_agent [connections] [calls per connection] [rounds]\n");
    return 2;
  }
  char tmpl[] = "/tmp/vorn-bench-agent-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string sock = dir + "/run/agent.sock";

  // Baseline: plain echo, a round before each of the agent's.
  EchoServer echoServer(dir + "/echo.sock");
  std::vector<Result> echo, ag;

  std::atomic<bool> listening{false};
  auto log = std::make_shared<agent::Logger>([&](std::string_view line) {
    if (line.find("listening on") != std::string_view::npos) listening = true;
  });
  agent::Agent a(agent::Options{}, log);
  std::stop_source stop;
  std::atomic<bool> ended{false};
  sys::Status served;
  std::thread serving([&] {
    served = a.Serve(sys::Context{stop.get_token(), std::nullopt}, sock);
    ended = true;
  });
  while (!listening) {
    if (ended) {
      std::fprintf(stderr, "serve: %s\n", served ? "ended" : served.error().text().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const size_t threads0 = threadCount(), fds0 = fdCount();

  std::atomic<bool> sampling{true};
  size_t peakThreads = threads0;
  std::thread sampler([&] {
    while (sampling) {
      peakThreads = std::max(peakThreads, threadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 0; i < rounds; ++i) {
    echo.push_back(load(dir + "/echo.sock", conns, calls, ""));
    ag.push_back(load(sock, conns, calls, "\"result\""));
  }
  sampling = false;
  sampler.join();

  // Connections are closed: their threads end and their descriptors go.
  // Idle threads end after Agent::kIdleThread.
  auto deadline = Clock::now() + agent::Agent::kIdleThread + std::chrono::seconds(30);
  while ((a.liveThreads() != 0 || threadCount() > threads0 || fdCount() > fds0) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const size_t threads1 = threadCount(), fds1 = fdCount();

  const int total = conns * calls;
  const Summary e = summarize(echo, total), a1 = summarize(ag, total);
  std::printf("%d connections x %d agent.version calls, median of %d rounds\n", conns, calls, rounds);
  report("echo", e, total);
  report("agent", a1, total);
  std::printf("agent/echo: throughput %.2f, p99 latency %.2f, CPU per call %.2f\n", a1.callsPerSecond / e.callsPerSecond,
              a1.p99 / std::max(1e-9, e.p99), a1.cpuPerCall / std::max(1e-9, e.cpuPerCall));
  std::printf("threads: %zu before, %zu at most during, %zu after; descriptors: %zu before, %zu after\n", threads0,
              peakThreads, threads1, fds0, fds1);

  std::printf("figures %.1f %.1f %zu %.1f %.1f %zu %.0f %.0f %.1f %.1f\n", a1.p50, a1.p99, a1.failures, e.p50, e.p99,
              e.failures, a1.callsPerSecond, e.callsPerSecond, a1.cpuPerCall, e.cpuPerCall);

  stop.request_stop();
  serving.join();
  std::filesystem::remove_all(dir);
  bool ok = a1.failures == 0 && threads1 == threads0 && fds1 == fds0;
  std::printf("%s\n", ok ? "threads and descriptors back to baseline" : "NOT back to baseline, or calls failed");
  return ok ? 0 : 1;
}
