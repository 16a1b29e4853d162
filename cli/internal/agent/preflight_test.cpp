/*
 * Runs preflightDarwin against shell scripts that stand in for the system tools, so the results do
 * not depend on the machine, apart from the root check. Each fixture test starts with a fresh
 * temporary folder in which SetUp prepares tools that pass; most then replace or remove one tool
 * and look at the matching entry. The scripts write their calls to a shared log, which shows what
 * was run and in which order. The last test uses no scripts and checks only the paths that
 * PreflightTools::system() builds.
 */
#include "cli/internal/agent/preflight.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;

class Preflight : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vorn-preflight-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The order follows the fields of PreflightTools: swVers, sysctl, mountSmbfs.
    tools = {dir + "/sw_vers", dir + "/sysctl", dir + "/mount_smbfs"};
    program(tools.swVers, "echo 13.0");
    program(tools.sysctl, "echo 1");
    program(tools.mountSmbfs, "exit 0");
    program(dir + "/limactl", "exit 0");
    opts.Limactl = dir + "/limactl";
  }
  void TearDown() override { fs::remove_all(dir); }

  // A shell script that logs its arguments beside itself and runs `body`.
  void program(const std::string& path, const std::string& body) {
    // Truncating lets a test replace a script that SetUp wrote.
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\necho \"$0 $*\" >> " << dir << "/argv.log\n" << body << "\n";
    // The text must be flushed before the script is run, hence the close ahead of chmod.
    f.close();
    ::chmod(path.c_str(), 0755);
  }
  std::string argvLog() {
    std::ifstream f(dir + "/argv.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The pointer leads into `checks`, so the vector must stay alive and unchanged while it is used.
  const Check* find(const std::vector<Check>& checks, const std::string& name) {
    for (const auto& c : checks)
      if (c.Name == name) return &c;
    return nullptr;
  }

  std::string dir;
  PreflightTools tools;
  Options opts;
};

TEST_F(Preflight, AllPassInOrder) {
  auto checks = preflightDarwin(opts, {}, tools);
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"not root", "macOS", "Apple silicon", "virtualisation", "limactl",
                                             "SMB client"}));
  json j = checksJSON(checks);
  if (::getuid() == 0) {
    // Run as root the first entry fails; the others still run.
    EXPECT_EQ(j[0], (json{{"name", "not root"},
                          {"ok", false},
                          {"info", "running as root"},
                          {"fix", "Vornvale runs as your user, not root"}}));
  } else {
    EXPECT_EQ(j[0], (json{{"name", "not root"}, {"ok", true}}));
  }
  EXPECT_EQ(j[1], (json{{"name", "macOS"}, {"ok", true}, {"info", "13.0"}}));
  EXPECT_EQ(j[2], (json{{"name", "Apple silicon"}, {"ok", true}}));
  EXPECT_EQ(j[3], (json{{"name", "virtualisation"}, {"ok", true}}));
  EXPECT_EQ(j[4], (json{{"name", "limactl"}, {"ok", true}, {"info", dir + "/limactl"}}));
  EXPECT_EQ(j[5], (json{{"name", "SMB client"}, {"ok", true}}));
  // The argument lists: only sw_vers and sysctl run; limactl and the SMB tool are only looked for.
  EXPECT_EQ(argvLog(), tools.swVers + " -productVersion\n" + tools.sysctl + " -n kern.hv_support\n");
}

TEST_F(Preflight, MacOSVersion) {
  const std::string fix = "macOS 13 or later is needed for the engine (Apple's virtualisation)";
  struct Case {
    std::string script;  // "" : no sw_vers at all
    bool ok;
    std::string info;
  };
  // The boundary is 13: 12.7.4 fails and 13.0 passes. Blanks around the output are trimmed, and a
  // printed 13.0 does not count when the script exits with 1; the entry then shows "?", as it does
  // when sw_vers is absent.
  for (const auto& c : std::initializer_list<Case>{
           {"echo 12.7.4", false, "12.7.4"},
           {"echo 13.0", true, "13.0"},
           {"printf '  14.2.1 \\n\\n'", true, "14.2.1"},
           {"echo 26", true, "26"},
           {"echo beta.1", false, "beta.1"},
           {"echo 13.0; exit 1", false, "?"},
           {"", false, "?"},
       }) {
    SCOPED_TRACE(c.script);
    if (c.script.empty())
      fs::remove(tools.swVers);
    else
      program(tools.swVers, c.script);
    auto checks = preflightDarwin(opts, {}, tools);
    const Check* m = find(checks, "macOS");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->OK, c.ok);
    EXPECT_EQ(m->Info, c.info);
    EXPECT_EQ(m->Fix, c.ok ? "" : fix);
  }
}

TEST_F(Preflight, Virtualisation) {
  // Only an output of exactly 1 after trimming, from a run that succeeded, passes.
  for (const auto& [script, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {"echo 1", true}, {"printf ' 1\\n'", true}, {"echo 0", false}, {"echo 1; exit 2", false}, {"", false}}) {
    SCOPED_TRACE(script);
    if (script.empty())
      fs::remove(tools.sysctl);
    else
      program(tools.sysctl, script);
    auto checks = preflightDarwin(opts, {}, tools);
    const Check* v = find(checks, "virtualisation");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->OK, ok);
    if (!ok) {
      EXPECT_EQ(v->Info, "kern.hv_support is not 1");
      EXPECT_EQ(v->Fix, "this Mac cannot run virtual machines (a VM inside a VM, or a managed restriction)");
    }
  }
}

TEST_F(Preflight, Limactl) {
  fs::create_directory(dir + "/bin");
  program(dir + "/bin/my-limactl", "exit 0");
  // A file created this way has no execute permission, so it must be refused although it exists.
  std::ofstream(dir + "/plain-file") << "not a program";
  const char* oldPath = ::getenv("PATH");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  std::string savedPath = oldPath ? oldPath : "";
  ::setenv("PATH", ("/nonexistent:" + dir + "/bin").c_str(), 1);
  struct Case {
    std::string configured;
    bool ok;
    std::string info;
  };
  // The folder `dir` itself is not on this PATH, so the limactl script from SetUp is found only by
  // its full path. The bin folder is refused although it can be entered, since it is not a regular
  // file.
  for (const auto& c : std::initializer_list<Case>{
           {dir + "/limactl", true, dir + "/limactl"},
           {"my-limactl", true, "my-limactl"},  // found on PATH, reported as configured
           {"", false, "not found"},            // "limactl" is not on this PATH
           {dir + "/missing", false, "not found"},
           {dir + "/plain-file", false, "not found"},
           {dir + "/bin", false, "not found"},
       }) {
    SCOPED_TRACE(c.configured);
    opts.Limactl = c.configured;
    auto checks = preflightDarwin(opts, {}, tools);
    const Check* l = find(checks, "limactl");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->OK, c.ok);
    EXPECT_EQ(l->Info, c.info);
    EXPECT_EQ(l->Fix, c.ok ? "" : "reinstall Vornvale (the app bundles limactl)");
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(Preflight, NoSMBClientNoEntry) {
  // The SMB entry is left out rather than marked failed, which leaves five of the six.
  fs::remove(tools.mountSmbfs);
  auto checks = preflightDarwin(opts, {}, tools);
  EXPECT_EQ(checks.size(), 5u);
  EXPECT_EQ(find(checks, "SMB client"), nullptr);
}

TEST(PreflightTools, SystemPathsUnderTheSystemRoot) {
  ::unsetenv("VORNVALE_SYSTEM_ROOT");
  auto t = PreflightTools::system();
  EXPECT_EQ(t.swVers, "/usr/bin/sw_vers");
  EXPECT_EQ(t.sysctl, "/usr/sbin/sysctl");
  EXPECT_EQ(t.mountSmbfs, "/sbin/mount_smbfs");
  ::setenv("VORNVALE_SYSTEM_ROOT", "/tmp/mac", 1);
  // The variable is read at each call, so a changed root shows in the next result.
  t = PreflightTools::system();
  EXPECT_EQ(t.swVers, "/tmp/mac/usr/bin/sw_vers");
  EXPECT_EQ(t.mountSmbfs, "/tmp/mac/sbin/mount_smbfs");
  ::unsetenv("VORNVALE_SYSTEM_ROOT");
}

}  // namespace
}  // namespace vorn::agent
