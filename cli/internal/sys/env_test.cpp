#include "cli/internal/sys/env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/process.hpp"
#include "tests/support/scoped.hpp"

using namespace vorn::sys;
using Env = vorn::testsupport::ScopedEnv;

TEST(Env, ReadsTheProcessEnvironment) {
  Env a("VORN_ENV_TEST_A", "one"), b("VORN_ENV_TEST_EMPTY", ""), c("VORN_ENV_TEST_UNSET", nullptr);
  EXPECT_EQ(getEnv("VORN_ENV_TEST_A"), "one");
  EXPECT_EQ(getEnv("VORN_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(getEnv("VORN_ENV_TEST_UNSET"), std::nullopt);
  // A name is matched whole: neither a prefix nor a longer name.
  EXPECT_EQ(getEnv("VORN_ENV_TEST_"), std::nullopt);
  EXPECT_EQ(getEnv("VORN_ENV_TEST_AA"), std::nullopt);
  EXPECT_EQ(envOr("VORN_ENV_TEST_EMPTY", "fallback"), "fallback");
  EXPECT_EQ(envOr("VORN_ENV_TEST_UNSET", "fallback"), "fallback");
  EXPECT_EQ(envOr("VORN_ENV_TEST_A", "fallback"), "one");
  EXPECT_TRUE(envSet("VORN_ENV_TEST_A"));
  EXPECT_FALSE(envSet("VORN_ENV_TEST_EMPTY"));
  bool listed = false;
  for (char* const* e = environment(); *e; ++e) listed = listed || std::string(*e) == "VORN_ENV_TEST_A=one";
  EXPECT_TRUE(listed);
}

// An override is the whole environment while it lives: every read, the list,
// the rules built on them and a child's environment; then the process's again.
TEST(Env, AnOverrideReplacesItWholeWhileItLives) {
  Env a("VORN_ENV_TEST_A", "process"), sock("VORN_AGENT_SOCKET", "/process/agent.sock");
  {
    EnvOverride o({"VORN_ENV_TEST_B=run", "VORN_AGENT_SOCKET=/run/agent.sock", "VORN_ENV_TEST_B=later", "PATH=/bin:/usr/bin"});
    EXPECT_EQ(getEnv("VORN_ENV_TEST_A"), std::nullopt);
    // The first entry of a name counts, as with getenv.
    EXPECT_EQ(getEnv("VORN_ENV_TEST_B"), "run");
    EXPECT_EQ(SocketPath(), "/run/agent.sock");
    std::vector<std::string> listed;
    for (char* const* e = environment(); *e; ++e) listed.emplace_back(*e);
    EXPECT_EQ(listed.size(), 4u);

    RunOptions r;
    r.argv = {"/usr/bin/env"};
    r.env = {"VORN_ENV_TEST_C=extra"};
    auto got = run(Context{}, r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_NE(got->out.find("VORN_ENV_TEST_B=run\n"), std::string::npos) << got->out;
    EXPECT_NE(got->out.find("VORN_ENV_TEST_C=extra\n"), std::string::npos) << got->out;
    EXPECT_EQ(got->out.find("VORN_ENV_TEST_A="), std::string::npos) << got->out;
  }
  EXPECT_EQ(getEnv("VORN_ENV_TEST_A"), "process");
  EXPECT_EQ(getEnv("VORN_ENV_TEST_B"), std::nullopt);
  EXPECT_EQ(SocketPath(), "/process/agent.sock");
}
