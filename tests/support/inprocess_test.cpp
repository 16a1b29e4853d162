// vorn run in the test's process gives what the program gives: for the same
// arguments, environment, configuration folder and standard input, the same
// exit code, standard output and error, and the same files and requests;
// and nothing of one run reaches the next.
#include "tests/support/inprocess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped.hpp"

namespace vorn::testsupport {
namespace {

using fakes::FakeControlPlane;
using ::testing::HasSubstr;

struct Ran {
  Proc proc;
  std::string config;  // the profiles file after the run ("" when none)
  std::vector<std::string> requests;  // "METHOD target body"
};

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.addUser("tok-ann", "ann@example.com", false, "Ann Co");
    fake.addVolume("tok-ann", "backups", std::int64_t{100} << 30);
    seeded = fake.snapshot();
  }

  // One run each way, each from the same fake and an empty folder at the same path.
  std::pair<Ran, Ran> both(const std::vector<std::string>& args, std::vector<std::string> env,
                           std::optional<std::string> input = std::nullopt) {
    const std::string dir = folder.path() + "/run";
    env.insert(env.begin(), {"VORN_CONFIG_DIR=" + dir, "HOME=" + dir, "VORN_API_BASE=" + fake.url()});
    auto once = [&](bool inProcess) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directory(dir);
      fake.restore(*seeded);
      Ran r;
      r.proc = inProcess ? runVornInProcess(args, piped(input, env)) : runVorn(args, piped(input, env));
      r.config = exists(dir + "/config") ? readFile(dir + "/config") : "";
      for (const auto& q : fake.journal()) r.requests.push_back(q.method + " " + q.target + " " + q.body);
      return r;
    };
    Ran program = once(false);
    Ran here = once(true);
    return {program, here};
  }

  void expectSame(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  std::optional<std::string> input = std::nullopt) {
    SCOPED_TRACE(fmt::format("vorn {} with {}", fmt::join(args, " "), fmt::join(env, " ")));
    auto [program, here] = both(args, env, input);
    EXPECT_FALSE(program.proc.timedOut);
    EXPECT_EQ(here.proc.code, program.proc.code);
    EXPECT_EQ(here.proc.signal, program.proc.signal);
    EXPECT_EQ(here.proc.out, program.proc.out);
    EXPECT_EQ(here.proc.err, program.proc.err);
    EXPECT_EQ(here.config, program.config);
    EXPECT_EQ(here.requests, program.requests);
  }

  TempDir folder{"vorn-inprocess"};
  FakeControlPlane fake;
  std::shared_ptr<const FakeControlPlane::Snapshot> seeded;
};

TEST_F(InProcess, GivesWhatTheProgramGives) {
  expectSame({"version"});
  expectSame({"--help"});
  expectSame({"volume", "--help"});
  expectSame({"nonsense"});                              // usage: 2
  expectSame({"volume", "list", "--output", "yaml"});    // usage, from the pre-run hook
  expectSame({"volume", "list"});                        // not signed in: 3
  expectSame({"volume", "list", "-o", "json"}, {"VORN_TOKEN=tok-ann"});
  expectSame({"volume", "show", "nope"}, {"VORN_TOKEN=tok-ann"});  // 4
  expectSame({"volume", "list"}, {"VORN_TOKEN=tok-wrong"});         // 3, from the service
  expectSame({"config", "path"});
  expectSame({"config", "show"}, {"VORN_TOKEN=tok-ann", "VORN_PROFILE=lab"});
  // Standard input: /dev/null, and a pipe that is no terminal.
  expectSame({"volume", "delete", "backups"}, {"VORN_TOKEN=tok-ann"});
  expectSame({"volume", "delete", "backups"}, {"VORN_TOKEN=tok-ann"}, "y\n");
  expectSame({"auth", "login"}, {}, "tok-ann\n");
  expectSame({"auth", "login", "--token", "tok-ann"});
  // A credential of the environment is hidden in errors.
  fake.override({.method = "POST", .path = "/v1/stores", .status = 409, .body = R"({"detail": "no sk-env-1"})", .times = 2});
  seeded = fake.snapshot();
  expectSame({"store", "add", "--name", "s", "--endpoint", "https://s3.example.com", "--bucket", "b", "--access-key", "a"},
             {"VORN_TOKEN=tok-ann", "VORN_STORE_SECRET_KEY=sk-env-1"});
}

// The local time is the run's TZ, in both.
TEST_F(InProcess, TakesTheRunsTimeZone) {
  auto [utcProgram, utcHere] = both({"volume", "show", "backups"}, {"VORN_TOKEN=tok-ann", "TZ=UTC"});
  auto [eastProgram, eastHere] = both({"volume", "show", "backups"}, {"VORN_TOKEN=tok-ann", "TZ=XST-2"});
  ASSERT_EQ(utcProgram.proc.code, 0) << utcProgram.proc.err;
  EXPECT_EQ(utcHere.proc.out, utcProgram.proc.out);
  EXPECT_EQ(eastHere.proc.out, eastProgram.proc.out);
  EXPECT_NE(eastHere.proc.out, utcHere.proc.out);
}

// The test's own environment reaches neither: the vorn variables and the
// proxies are cleared for both, and a run's entries end with it.
TEST_F(InProcess, TheTestsEnvironmentStaysOut) {
  ScopedEnv token("VORN_TOKEN", "tok-ann"), proxy("http_proxy", "http://127.0.0.1:9"),
      upper("HTTP_PROXY", "http://127.0.0.1:9"), profile("VORN_PROFILE", "elsewhere");
  expectSame({"volume", "list"});
  expectSame({"config", "show"});
  const std::string dir = folder.path() + "/own";
  Proc first = runVornInProcess({"volume", "list", "-o", "json"},
                                {.env = {"VORN_CONFIG_DIR=" + dir, "VORN_API_BASE=" + fake.url(), "VORN_TOKEN=tok-ann"}});
  ASSERT_EQ(first.code, 0) << first.err;
  Proc next = runVornInProcess({"volume", "list"}, {.env = {"VORN_CONFIG_DIR=" + dir, "VORN_API_BASE=" + fake.url()}});
  EXPECT_EQ(next.code, 3) << next.err;
}

// What a program cannot do here is refused, not run another way.
TEST_F(InProcess, RefusesATerminalAndAWatch) {
  EXPECT_THROW(runVornInProcess({"version"}, {.in = Stdin::Pty}), std::logic_error);
  EXPECT_THROW(runVornInProcess({"version"}, {.watch = [](Running&) {}}), std::logic_error);
}

}  // namespace
}  // namespace vorn::testsupport
