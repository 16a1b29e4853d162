#include "cli/internal/sys/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vorn::sys;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

RunResult mustRun(const RunOptions& o, const Context& ctx = {}) {
  auto r = run(ctx, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : RunResult{};
}

RunOptions sh(std::string script) { return RunOptions{.argv = {"/bin/sh", "-c", std::move(script)}}; }

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vorn-proc-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// While alive, orphaned descendants are re-parented to this process, so a
// test can reap them and see how they ended.
struct Subreaper {
  Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Reaps `pid` (an orphan re-parented to us) and returns its wait status;
// nullopt when it is still running after a generous while (it is then killed).
std::optional<int> reapOrphan(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

}  // namespace

TEST(Run, ExitCodesAndSignals) {
  struct {
    std::string script;
    int exitCode, signal;
    std::string status;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 1", 1, 0, "exit status 1"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
  };
  for (auto& c : cases) {
    auto r = mustRun(sh(c.script));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.status(), c.status) << c.script;
    EXPECT_EQ(r.ok(), c.exitCode == 0) << c.script;
  }
}

TEST(Run, SignalsWeIgnoreAreDefaultInTheChild) {
  // The agent ignores SIGPIPE; a child must still die of it like any program.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  auto r = mustRun(sh("yes | head -c 1 >/dev/null; kill -PIPE $$"));
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.status(), "signal: broken pipe");
}

TEST(Run, ChildReapedBehindOurBack) {
  // With SIGCHLD ignored the kernel reaps children itself; run must still end.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  auto r = run({}, sh("echo out; exit 3"));
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_FALSE(r->ok()) << "the status is lost, so it is not reported as success";
}

TEST(Run, Stdin) {
  // Absent input: /dev/null.
  auto none = mustRun(RunOptions{.argv = {"/bin/sh", "-c", "cat; readlink /proc/self/fd/0"}});
  EXPECT_EQ(none.out, "/dev/null\n");

  struct {
    std::string input;
  } cases[] = {{""}, {"hello\n"}, {std::string("bin\0\xff\x01", 5)}, {std::string(8 << 20, 'q')}};
  for (auto& c : cases) {
    auto r = mustRun(RunOptions{.argv = {"cat"}, .input = c.input});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.size(), c.input.size());
    EXPECT_TRUE(r.out == c.input);
  }

  // A child that stops reading early: the rest of the input is dropped, no SIGPIPE for us.
  auto early = mustRun(RunOptions{.argv = {"head", "-c", "3"}, .input = std::string(4 << 20, 'z')});
  EXPECT_EQ(early.exitCode, 0);
  EXPECT_EQ(early.out, "zzz");
}

TEST(Run, LargeOutputOnBothPipes) {
  // stderr fills first; a runner that reads stdout only would deadlock here.
  auto r = mustRun(sh("head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; head -c 1000000 /dev/zero >&2"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), 5000000u);
  EXPECT_EQ(r.err.size(), 4000000u);

  // With input too: everything flows at once.
  std::string in(6 << 20, 'i');
  auto both = mustRun(RunOptions{.argv = {"/bin/sh", "-c", "tee /dev/stderr"}, .input = in});
  EXPECT_TRUE(both.out == in);
  EXPECT_TRUE(both.err == in);
}

TEST(Run, OutputLimitKeepsTheEndOfEachStream) {
  // 44 MB of lines then a last one, on both pipes: only the last 1 MiB of each is kept.
  RunOptions o = sh("yes 0123456789 | head -c 44000000; echo the-end; yes e | head -c 3000000 >&2; echo err-end >&2");
  o.outputLimit = 1 << 20;
  auto r = mustRun(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.outputCut);
  EXPECT_EQ(r.out.size(), 1u << 20);
  EXPECT_TRUE(r.out.ends_with("0123456789\nthe-end\n"));
  EXPECT_EQ(r.err.size(), 1u << 20);
  EXPECT_TRUE(r.err.ends_with("e\nerr-end\n"));

  // Within the limit: all of it, nothing cut.
  o = sh("echo small");
  o.outputLimit = 1 << 20;
  auto small = mustRun(o);
  EXPECT_EQ(small.out, "small\n");
  EXPECT_FALSE(small.outputCut);
}

TEST(Run, CombinedOutputKeepsOrder) {
  auto o = sh("echo a; echo b >&2; echo c");
  o.combineOutput = true;
  auto r = mustRun(o);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");

  auto s = mustRun(sh("echo a; echo b >&2; echo c"));
  EXPECT_EQ(s.out, "a\nc\n");
  EXPECT_EQ(s.err, "b\n");
}

TEST(Run, EnvironmentAndWorkingFolder) {
  setenv("VORN_RUN_TEST_KEPT", "kept", 1);
  setenv("VORN_RUN_TEST_OVER", "old", 1);
  auto o = sh("echo \"$VORN_RUN_TEST_KEPT $VORN_RUN_TEST_OVER $VORN_RUN_TEST_NEW\"; pwd");
  o.env = {"VORN_RUN_TEST_OVER=new", "VORN_RUN_TEST_NEW=1", "VORN_RUN_TEST_NEW=2"};
  TempDir d;
  o.cwd = d.path;
  auto r = mustRun(o);
  unsetenv("VORN_RUN_TEST_KEPT");
  unsetenv("VORN_RUN_TEST_OVER");
  EXPECT_EQ(r.out, "kept new 2\n" + fs::canonical(d.path).string() + "\n");

  // The override does not appear twice.
  auto env = sh("env | grep -c '^VORN_RUN_TEST_OVER='");
  env.env = {"VORN_RUN_TEST_OVER=x"};
  EXPECT_EQ(mustRun(env).out, "1\n");
}

TEST(Run, ProgramThatCannotStart) {
  TempDir d;
  const std::string plain = d.path + "/not-executable";
  FILE* f = fopen(plain.c_str(), "w");
  fputs("#!/bin/sh\n", f);
  fclose(f);
  chmod(plain.c_str(), 0644);
  struct {
    std::vector<std::string> argv;
    std::string text;
    int err;
  } cases[] = {
      {{"/nonexistent/vorn-fake"}, "/nonexistent/vorn-fake: No such file or directory", ENOENT},
      {{"vorn-no-such-program-anywhere", "x"}, "vorn-no-such-program-anywhere: No such file or directory", ENOENT},
      {{d.path}, d.path + ": Permission denied", EACCES},
  };
  for (auto& c : cases) {
    auto r = run({}, RunOptions{.argv = c.argv});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(errnoOf(r.error()), c.err);
  }
  if (geteuid() != 0) {
    auto r = run({}, RunOptions{.argv = {plain}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), plain + ": Permission denied");
  }
  auto cwd = run({}, RunOptions{.argv = {"true"}, .cwd = d.path + "/missing"});
  ASSERT_FALSE(cwd);
  EXPECT_EQ(cwd.error().text(), "true: No such file or directory");

  auto empty = run({}, RunOptions{});
  ASSERT_FALSE(empty);
}

TEST(Run, NoDescriptorLeaksIntoTheChild) {
  // Descriptors opened without O_CLOEXEC, as another thread or library might.
  int leaky = open("/dev/null", O_RDONLY);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_GE(leaky, 0);
  auto r = mustRun(RunOptions{.argv = {"ls", "/proc/self/fd"}, .input = "x"});
  close(leaky);
  close(p[0]);
  close(p[1]);
  // 0, 1, 2 and the one ls opened to list the folder.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(Run, InputOnDescriptorThree) {
  // Whole, however large (the pipe is fed while the child reads), with stdin
  // empty and no descriptor beyond 3.
  for (const std::string& in : {std::string("echo hi\n"), std::string(8 << 20, 'q')}) {
    auto r = mustRun(RunOptions{.argv = {"/bin/sh", "-c", "cat <&3; cat; ls /proc/self/fd >&2"},
                                .input = in,
                                .inputFd = 3});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out == in) << r.out.size();
    // 0..3 and the one ls opened to list the folder.
    EXPECT_EQ(r.err, "0\n1\n2\n3\n4\n");
  }
  auto none = mustRun(RunOptions{.argv = {"/bin/sh", "-c", "readlink /proc/self/fd/0"}, .input = "x", .inputFd = 3});
  EXPECT_EQ(none.out, "/dev/null\n");
  auto r = run({}, RunOptions{.argv = {"true"}, .input = "x", .inputFd = 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "true: input on descriptor 5");
}

TEST(Run, ConcurrentRunsStayApart) {
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 25; ++i) {
        std::string want = std::to_string(t) + "-" + std::to_string(i);
        auto r = run({}, RunOptions{.argv = {"cat"}, .input = want});
        if (!r || r->out != want || r->exitCode != 0) ++bad;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
  // Every child was reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Run, TimeoutKillsTheWholeGroup) {
  Subreaper sub;
  struct {
    const char* name;
    std::string script;
    int grandchildSignal;
  } cases[] = {
      // The group ends on SIGTERM.
      {"term", "sleep 1000 & echo $!; wait", SIGTERM},
      // Everything ignores SIGTERM: SIGKILL after the grace.
      {"kill", "trap '' TERM; sleep 1000 & echo $!; wait; wait; wait", SIGKILL},
  };
  for (auto& c : cases) {
    auto o = sh(c.script);
    o.termGrace = 200ms;
    Context ctx;
    auto r = mustRun(o, ctx.withTimeout(300ms));
    EXPECT_TRUE(r.timedOut) << c.name;
    EXPECT_FALSE(r.cancelled) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status(), "context deadline exceeded") << c.name;
    pid_t grandchild = atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0) << c.name << ": " << r.out;
    auto st = reapOrphan(grandchild);
    ASSERT_TRUE(st) << c.name << ": the grandchild outlived the time-out";
    ASSERT_TRUE(WIFSIGNALED(*st)) << c.name;
    EXPECT_EQ(WTERMSIG(*st), c.grandchildSignal) << c.name;
  }
}

TEST(Run, Cancellation) {
  TempDir d;
  const std::string mark = d.path + "/started";
  std::stop_source src;
  std::jthread canceller([&] {
    while (access(mark.c_str(), F_OK) != 0) std::this_thread::sleep_for(5ms);
    src.request_stop();
  });
  Context ctx{.stop = src.get_token()};
  auto r = mustRun(sh("touch '" + mark + "'; exec sleep 1000"), ctx);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.status(), "context canceled");

  // Already done before the start: nothing runs.
  auto again = run(ctx, sh("touch '" + mark + ".2'"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "/bin/sh: context canceled");
  EXPECT_NE(access((mark + ".2").c_str(), F_OK), 0);

  Context past;
  past.deadline = Context::Clock::now() - 1s;
  auto late = run(past, sh("true"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "/bin/sh: context deadline exceeded");
}

TEST(Run, OwnProcessGroup) {
  auto r = mustRun(sh("read -r pid comm state ppid pgid rest </proc/$$/stat; echo $pgid $$"));
  std::istringstream in(r.out);
  long pgid = 0, pid = 0;
  in >> pgid >> pid;
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, static_cast<long>(getpgrp()));
}
