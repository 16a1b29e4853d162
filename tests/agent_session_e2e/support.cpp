/*
 * Gives the session tests a connection to the agent under a chosen user id and a fake tree of
 * system tools for the agent to run. Conn gets its socket from connectAs, which forks a helper
 * when the user differs, then exchanges JSON lines over it; events met while waiting for a reply
 * go into a queue that event and takeQueued drain. FakeMac builds its directories first and then
 * writes scripts and state files into them, each handed to the agent's user. Its keychain methods
 * only read and write the files beside the fake tool.
 */
#include "tests/agent_session_e2e/support.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cli/internal/sys/file.hpp"
#include "tests/support/other_user.hpp"

namespace vorn::sessiontest {

namespace fs = std::filesystem;

uid_t agentUid() { return agenttest::runningAsRoot() ? agenttest::kNobody : ::geteuid(); }

// Works in two passes: first a pid-to-parent map of the whole process table, then a walk up that
// map from each pid. A process that exits in between just reads as empty, so a caller has to poll
// to catch short-lived ones.
void argumentsBelow(pid_t root, std::map<pid_t, std::string>& seen) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile("/proc/" + name + "/stat");
    // The command name sits in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one: "12 (a) b) S 7" gives state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  for (const auto& [pid, _] : parent) {
    bool below = false;
    // With root 100 and the chain 100, 200, 300, pid 300 steps to 200, whose parent is 100, and
    // counts; root itself does not. The map is no atomic snapshot, so the hop limit ends the walk
    // even if reused pids form a loop.
    for (pid_t p = pid, hops = 0; p > 1 && hops < 64 && !below; p = parent.count(p) ? parent[p] : 0, ++hops)
      below = parent.count(p) && parent[p] == root;
    if (!below || seen.count(pid)) continue;
    std::string args = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    // An empty command line is not recorded, so a later call can still fill it in.
    if (!args.empty()) seen[pid] = args;
  }
}

// The kernel fixes a Unix socket's peer credentials at connect time, so the child must switch user
// before connecting; passing the descriptor back afterwards does not change them.
sys::Result<sys::Fd> connectAs(uid_t uid, const std::string& path) {
  if (uid == ::geteuid()) return sys::connectUnix(sys::Context{}.withTimeout(kPatience), path);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, which keeps a terminating zero from the
  // cleared struct.
  if (path.size() >= sizeof addr.sun_path) return sys::fail("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return sys::fail(sys::errnoError("socketpair", errno));
  sys::Fd ours(pair[0]), theirs(pair[1]);

  pid_t pid = ::fork();
  if (pid < 0) return sys::fail(sys::errnoError("fork", errno));
  if (pid == 0) {
    // Only system calls from here on: the test process has other threads.
    ::alarm(60);
    // The exit code names the step that failed: 2 for the user switch, 3 for the connection, 4 for
    // the handover. The parent reports -1 if a signal, such as the alarm, ended the child.
    if (!testsupport::becomeUser(uid)) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    ::_exit(::sendmsg(theirs.get(), &msg, 0) == 1 ? 0 : 4);
  }
  theirs.reset();
  // Waiting before receiving cannot block the child: its one byte and the descriptor stay queued
  // in the socket pair after it exits.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return sys::fail("connecting as uid " + std::to_string(uid) + " failed (step " +
                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");

  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The received descriptor is made close-on-exec at once, so programs started by other threads do
  // not inherit it.
  if (::recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC) != 1) return sys::fail(sys::errnoError("recvmsg", errno));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return sys::fail("no descriptor came");
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return sys::Fd(fd);
}

// ---------------------------------------------------------------- Conn

Conn::Conn(const std::string& socketPath, uid_t as) {
  auto fd = connectAs(as, socketPath);
  if (!fd) {
    error_ = fd.error().text();
    return;
  }
  fd_ = std::move(*fd);
  reader_ = std::make_unique<sys::LineReader>(fd_.get());
}

// A timeout, a read error and a closed connection all come back as nullopt; a line that is not
// JSON throws from parse.
std::optional<json> Conn::readLine(std::chrono::milliseconds wait) {
  if (!reader_) return std::nullopt;
  auto line = reader_->next(sys::Context{}.withTimeout(wait), 64u << 20);
  if (!line || !*line) return std::nullopt;
  return json::parse(**line);
}

// Each line read gets a fresh kPatience, so a stream of events can stretch the total wait.
json Conn::call(const std::string& method, const json& params) {
  if (!fd_.valid()) return json();
  int id = nextId_++;
  json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.empty()) req["params"] = params;
  auto st = sys::writeAll(sys::Context{}.withTimeout(kPatience), fd_.get(), req.dump() + "\n");
  if (!st) return json();
  for (;;) {
    auto j = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    if (!j) return json();
    if (j->contains("event")) {
      events_.push_back(std::move(*j));
      continue;
    }
    // A reply with another id, such as a late one to a call that gave up, is dropped and reading
    // goes on.
    if (j->value("id", -1) == id) return *j;
  }
}

json Conn::result(const std::string& method, const json& params) {
  json r = call(method, params);
  if (!r.is_object() || r.contains("error")) {
    ADD_FAILURE() << method << " " << params.dump() << " answered " << r.dump();
    return json();
  }
  return r.value("result", json());
}

std::optional<json> Conn::event(std::chrono::milliseconds wait) {
  if (!events_.empty()) {
    json e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  auto j = readLine(wait);
  if (j && !j->contains("event")) {
    ADD_FAILURE() << "a reply where an event was expected: " << j->dump();
    return std::nullopt;
  }
  return j;
}

std::deque<json> Conn::takeQueued() { return std::exchange(events_, {}); }

// ---------------------------------------------------------------- FakeMac

namespace {

// Does nothing unless the tests run as root; lchown changes a symlink itself, not its target.
void own(const std::string& path) {
  if (!agenttest::runningAsRoot()) return;
  if (::lchown(path.c_str(), agenttest::kNobody, agenttest::kNobody) != 0)
    throw std::runtime_error("chown " + path + ": " + ::strerror(errno));
}

// Creates and hands over each level in turn: "mac/usr/bin" makes mac, mac/usr, then mac/usr/bin.
// Levels that already exist are fine, so calls may share a prefix.
void makeDirs(const std::string& top, const std::string& rel) {
  std::string p = top;
  std::string_view rest = rel;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    p += "/" + std::string(rest.substr(0, slash));
    ::mkdir(p.c_str(), 0755);
    own(p);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

Stat statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<mode_t>(st.st_mode & 07777), st.st_uid};
}

std::string toHex(std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes above 127 from giving a negative index: 0xc2 becomes "c2".
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

FakeMac::FakeMac(const agenttest::AgentHome& home) : root_(home.path("mac")), bin_(root_ + "/usr/bin") {
  makeDirs(home.dir(), "mac/usr/bin");
  makeDirs(home.dir(), "mac/usr/sbin");
  makeDirs(home.dir(), "mac/sbin");
  makeDirs(home.dir(), "mac/bin");
  writeOwned(bin_ + "/security", readFile(std::string(VORN_SOURCE_DIR) + "/tests/agent_session_e2e/fake-security"), 0755);
  swVers("echo 13.0");
  writeOwned(root_ + "/usr/sbin/sysctl",
             "#!/bin/sh\n[ \"$*\" = \"-n kern.hv_support\" ] || { echo \"sysctl: unknown oid '$*'\" >&2; exit 1; }\necho 1\n",
             0755);
  writeOwned(root_ + "/sbin/mount_smbfs", "#!/bin/sh\nexit 0\n", 0755);
  writeOwned(limactl(), "#!/bin/sh\nexit 0\n", 0755);
}

void FakeMac::writeOwned(const std::string& path, const std::string& data, mode_t mode) const {
  if (auto st = sys::writeFileAtomic(path, data, mode); !st) throw std::runtime_error(st.error().text());
  own(path);
}

void FakeMac::keychainMode(const std::string& words) { writeOwned(bin_ + "/security-mode", words + "\n", 0644); }

// Finds the line of service, account and hex secret separated by tabs, then decodes digit pairs:
// "6869" gives "hi".
std::optional<std::string> FakeMac::item() const {
  std::string items = readFile(bin_ + "/security-items");
  std::string prefix = std::string(agent::KeyringStore::kService) + "\t" + std::string(agent::KeyringStore::kAccount) + "\t";
  auto at = items.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  std::string hex = items.substr(at + prefix.size(), items.find('\n', at) - at - prefix.size());
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Replaces the whole items file, so earlier items are gone. Hex keeps tabs and newlines in the
// token from breaking the line format.
void FakeMac::putItem(const agent::SavedToken& t) {
  writeOwned(bin_ + "/security-items",
             std::string(agent::KeyringStore::kService) + "\tdesktop\t" + toHex(agent::encodeSavedToken(t)) + "\n", 0644);
}

std::string FakeMac::keychainArgv() const { return readFile(bin_ + "/security-argv.log"); }

void FakeMac::swVers(const std::string& body) {
  if (body.empty()) {
    fs::remove(bin_ + "/sw_vers");
    return;
  }
  writeOwned(bin_ + "/sw_vers",
             "#!/bin/sh\n[ \"$*\" = \"-productVersion\" ] || { echo \"usage: sw_vers\" >&2; exit 1; }\n" + body + "\n",
             0755);
}

}  // namespace vorn::sessiontest
