#include "tests/support/other_user.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>


namespace vorn::testsupport {

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUnshare = "/usr/bin/unshare";

// What each user runs for each program ("<uid>:<program>"), and the folders
// of the copies, removed as the process ends.
struct Copies {
  std::mutex mu;
  std::map<std::string, std::string> byProgram;
  std::vector<std::string> dirs;
  ~Copies() {
    for (const auto& d : dirs) {
      std::error_code ignored;
      std::filesystem::remove_all(d, ignored);
    }
  }
};

Copies& copies() {
  static Copies c;
  return c;
}

// Whether `uid` may run `program` where it is: asked of the system by a
// child that becomes that user.
bool mayRun(uid_t uid, const std::string& program) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(becomeUser(uid) && ::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

sys::Result<std::string> reachableBy(uid_t uid, const std::string& program) {
  Copies& c = copies();
  std::lock_guard lock(c.mu);
  const std::string key = std::to_string(uid) + ":" + program;
  // (Also once this process has become that user.)
  if (auto it = c.byProgram.find(key); it != c.byProgram.end()) return it->second;
  if (uid == ::geteuid()) return program;
  if (mayRun(uid, program)) return c.byProgram[key] = program;
  char tmpl[] = "/tmp/vorn-test-bin-XXXXXX";
  if (!::mkdtemp(tmpl)) return sys::fail(sys::errnoError("mkdtemp", errno));
  c.dirs.push_back(tmpl);
  const std::string copy = std::string(tmpl) + "/" + program.substr(program.rfind('/') + 1);
  std::error_code ec;
  std::filesystem::copy_file(program, copy, ec);
  if (ec) return sys::fail("copy of " + program + ": " + ec.message());
  for (const std::string& p : {copy, std::string(tmpl)})
    if (::chmod(p.c_str(), 0755) != 0 || ::chown(p.c_str(), kOtherUser, kOtherUser) != 0)
      return sys::fail(sys::errnoError("making " + p + " reachable", errno));
  return c.byProgram[key] = copy;
}

sys::Result<std::vector<std::string>> commandAs(uid_t uid, const std::string& program,
                                                const std::vector<std::string>& args) {
  auto copy = reachableBy(uid, program);
  if (!copy) return sys::fail(copy.error());
  std::vector<std::string> argv = {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                   "--clear-groups", *copy};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> commandAsNamespaceRoot(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kUnshare, "--map-root-user", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool becomeUser(uid_t uid) noexcept {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

}  // namespace vorn::testsupport
