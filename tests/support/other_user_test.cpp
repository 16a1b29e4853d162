// Running as another user: every place that switches user is the one helper,
// and what it runs as that user is what that user can reach.
#include "tests/support/other_user.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vorn::testsupport {
namespace {

namespace fs = std::filesystem;

// The files of the source tree that switch user (a program run through
// setpriv or a user namespace, a process that changes its ids): of the
// tests, the helper alone, so none runs a program from where that user may
// not reach it. A new place calls the helper instead.
TEST(OtherUser, OnlyTheHelperSwitchesUser) {
  const std::regex switches(R"(--reuid|--map-root-user|\brunuser\b|\bset(res|re|e)?[ug]id\s*\()");
  const std::set<std::string> own = {"tests/support/other_user_test.cpp"};
  const fs::path root = VORN_SOURCE_DIR;
  std::set<std::string> found;
  for (const char* top : {"cli", "desktop", "tests", "bench", "cmake"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file()) continue;
      const std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".sh" && ext != ".py" && ext != ".txt" &&
          ext != ".cmake" && !(ext.empty() && e.file_size() < (1 << 20)))
        continue;
      const std::string rel = fs::relative(e.path(), root).string();
      if (own.contains(rel)) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (std::regex_search(text.str(), switches)) found.insert(rel);
    }
  }
  const std::set<std::string> places = {
      "tests/support/other_user.cpp",
      // A benchmark, not a test: it runs itself again as that user from
      // copies of its programs that it makes.
      "bench/desktop/scale.py",
  };
  EXPECT_EQ(found, places);
}

// A program in a folder only root may enter runs as the other user from a
// copy; one that user may run where it is runs there.
TEST(OtherUser, RunsAProgramFromWhereTheUserReachesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  TempDir hidden("vorn-other-user");  // mode 0700
  const std::string inside = hidden / "true";
  fs::copy_file("/bin/true", inside);
  struct Case {
    std::string program;
    bool copied;
  } cases[] = {{inside, true}, {"/bin/true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto cmd = commandAs(kOtherUser, c.program);
    ASSERT_TRUE(cmd) << cmd.error().text();
    EXPECT_EQ(cmd->back() != c.program, c.copied);
    Proc p = run(*cmd);
    EXPECT_EQ(p.code, 0) << p.err;
  }
  // As that user, the program in the hidden folder itself cannot run.
  Proc p = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", inside});
  EXPECT_EQ(p.code, 126) << p.err;
}

}  // namespace
}  // namespace vorn::testsupport
