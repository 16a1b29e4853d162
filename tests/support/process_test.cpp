// The shared runner against /bin/sh: what the end-to-end tests rely on when
// they read a program's outputs, feed it, answer it at a terminal, interrupt
// it or give up on it.
#include "tests/support/process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

namespace vorn::testsupport {
namespace {

Proc sh(const std::string& script, RunOptions o = {}, TerminalState* terminal = nullptr) {
  return run({"/bin/sh", "-c", script}, o, terminal);
}

TEST(SupportRun, OutputsApartAndExitStatusOnEveryStdin) {
  struct Case {
    const char* name;
    Stdin in;
    bool watched;
  };
  for (auto c : {Case{"null", Stdin::Null, false}, Case{"pipe", Stdin::Pipe, false},
                 Case{"null, watched", Stdin::Null, true}, Case{"pty", Stdin::Pty, false}}) {
    SCOPED_TRACE(c.name);
    RunOptions o{.env = {"A=first", "B=b", "A=second", "HOME=/nowhere"}, .in = c.in, .input = "typed\n"};
    if (c.watched) o.watch = [](Running&) {};
    Proc p = sh("read line; echo \"$line|$A|$B|$HOME\"; echo oops >&2; exit 3", o);
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(p.signal, 0);
    EXPECT_FALSE(p.timedOut);
    // /dev/null reads nothing; a pipe and a terminal give the line.
    EXPECT_EQ(p.out, std::string(c.in == Stdin::Null ? "" : "typed") + "|second|b|/nowhere\n");
    EXPECT_EQ(p.err, "oops\n");
  }
}

TEST(SupportRun, AtATerminalTheWatchAnswersAPromptWithEchoOff) {
  RunOptions o{.in = Stdin::Pty};
  bool echoAtPrompt = true;
  o.watch = [&](Running& r) {
    if (r.err() != "Secret: ") return;
    echoAtPrompt = r.echoOn();
    r.type("s3cret\n");
  };
  TerminalState terminal;
  Proc p = sh("stty -echo; printf 'Secret: ' >&2; read s; echo \"got $s\"", o, &terminal);
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "got s3cret\n");
  EXPECT_FALSE(echoAtPrompt);
  EXPECT_EQ(terminal.screen.find("s3cret"), std::string::npos) << terminal.screen;
  EXPECT_FALSE(terminal.echoOnAfter);  // the program left it off

  Proc q = sh("read s; echo \"got $s\"", {.in = Stdin::Pty, .input = "typed\n"}, &terminal);
  EXPECT_EQ(q.out, "got typed\n");
  EXPECT_NE(terminal.screen.find("typed"), std::string::npos) << terminal.screen;
  EXPECT_TRUE(terminal.echoOnAfter);
}

TEST(SupportRun, AWatchInterruptsAndAHungProgramIsKilled) {
  RunOptions o;
  o.watch = [](Running& r) {
    if (r.out().find("tick") != std::string::npos) r.signal(SIGINT);
  };
  Proc p = sh("while :; do echo tick; sleep 0.05; done", o);
  EXPECT_EQ(p.signal, SIGINT);
  EXPECT_EQ(p.code, -1);
  EXPECT_FALSE(p.timedOut);

  for (bool watched : {false, true}) {
    RunOptions h{.timeout = std::chrono::milliseconds(100)};
    if (watched) h.watch = [](Running&) {};
    Proc q = sh("exec sleep 60", h);
    EXPECT_TRUE(q.timedOut) << watched;
    EXPECT_NE(q.code, 0) << watched;
  }
}

TEST(SupportRun, AProgramThatCannotStartThrows) {
  EXPECT_THROW(run({"/nonexistent/program"}), std::runtime_error);
  EXPECT_THROW(run({"/bin/true"}, {.in = Stdin::Pipe, .watch = [](Running&) {}}), std::logic_error);
}

TEST(SupportFiles, WriteReadModeAndTemporaryFolder) {
  std::string kept;
  {
    TempDir dir("vorn-support");
    kept = dir.path();
    EXPECT_EQ(modeOf(dir.path()), 0700u);
    writeFile(dir / "f", std::string("a\0b", 3), 0640);
    EXPECT_EQ(readFile(dir / "f"), std::string("a\0b", 3));
    EXPECT_EQ(modeOf(dir / "f"), 0640u);
    writeFile(dir / "f", "c");
    EXPECT_EQ(readFile(dir / "f"), "c");
    EXPECT_EQ(modeOf(dir / "f"), 0640u);  // left as it was
    EXPECT_FALSE(exists(dir / "missing"));
    EXPECT_EQ(readFile(dir / "missing"), "");
    EXPECT_EQ(modeOf(dir / "missing"), 0u);
  }
  EXPECT_FALSE(exists(kept));
}

}  // namespace
}  // namespace vorn::testsupport
