/*
 * Checks cleanPath against a table, and SocketPath with its three environment variables set
 * differently for each case. The wanted socket paths are built with the real uid of the running
 * process, so they hold for whichever user runs the test.
 */
#include "cli/internal/sys/path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include "tests/support/scoped.hpp"

using namespace vorn::sys;

TEST(Path, Clean) {
  struct { const char* in; const char* want; } cases[] = {
      {"", "."}, {"/", "/"}, {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"},
      {"../a", "../a"}, {"/../a", "/a"}, {"a/..", "."}, {"/var/folders/x/T/", "/var/folders/x/T"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

using Env = vorn::testsupport::ScopedEnv;

TEST(Path, SocketPathRule) {
  const std::string uid = std::to_string(getuid());
  // The first row gives all three variables a value, so it proves that the agent socket wins;
  // later rows take sources away until /tmp is left.
  struct { const char* sock; const char* xdg; const char* tmp; std::string want; } cases[] = {
      {"/x/agent.sock", "/run/user/1", "/t", "/x/agent.sock"},
      {"", "/run/user/1", "/t", "/run/user/1/vornvale/agent.sock"},
      {nullptr, "", "/var/folders/x/T/", "/var/folders/x/T/vornvale-" + uid + "/vornvale/agent.sock"},
      {nullptr, nullptr, "", "/tmp/vornvale-" + uid + "/vornvale/agent.sock"},
      {nullptr, nullptr, nullptr, "/tmp/vornvale-" + uid + "/vornvale/agent.sock"},
  };
  for (auto& c : cases) {
    // These objects live until the end of the iteration, so SocketPath is called while they are in
    // force.
    Env a("VORN_AGENT_SOCKET", c.sock), b("XDG_RUNTIME_DIR", c.xdg), t("TMPDIR", c.tmp);
    EXPECT_EQ(SocketPath(), c.want);
  }
}
