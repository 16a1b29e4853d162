// The vorn-agent program mounting volumes and views: run as an unprivileged
// user over its real socket, with the fake mount tools sharing one mount
// table, the fake keychain tool, the fake limactl and the fake control plane.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <sstream>

#include <fmt/format.h>

#include "cli/internal/sys/fd.hpp"
#include "tests/support/scoped.hpp"
#include "tests/agent_session_e2e/support.hpp"
#include "tests/fakes/control_plane/appliance_routes.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::sessiontest {
namespace {

using agenttest::AgentHome;
using agenttest::AgentProcess;
using agenttest::eventually;
using fakes::ApplianceReplies;
using fakes::FakeControlPlane;

// The tests search the tools' logs for its first four characters to see whether it leaked. The @,
// the slash and the colon also have a meaning in an SMB address, and the space needs encoding
// there.
const std::string kPassword = "p@ss word/1:x";

// A TCP listener on 127.0.0.1 standing for the appliance's SMB port.
struct Listener {
  // SOCK_CLOEXEC keeps the agent program, which is started later, from inheriting the socket.
  sys::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string port;
  // Nothing here calls accept. The kernel completes connections into the backlog by itself, which
  // is enough for a connect to the port to succeed.
  Listener() {
    // Zeroed, so sin_port is 0 and the kernel picks a free port at bind. Tests that run at the
    // same time therefore do not compete for one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), 16);
    // The port that was picked is known only after bind, so it is read back here. len carries the
    // buffer's size in and the address's size out.
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
};

// Builds a Mac out of fake tools under a temporary home. SetUp does not start the agent: a test
// first adds its volumes and appliances, then calls subscribed() for a signed-in connection, and
// afterwards compares the answers with the tools' logs and the saved list of mounts.
class Mount : public ::testing::Test {
 protected:
  void SetUp() override {
    ann = fake.addUser("vt_ann_login", "ann@example.com", false, "Ann Co");
    ASSERT_TRUE(fake.start());
    configDir.emplace("VORN_CONFIG_DIR", home.path("vorn").c_str());
    std::string tool = readFile(std::string(VORN_SOURCE_DIR) + "/tests/fakes/engine/fake-mount-tool");
    // One script under five names. The lines it logs begin with the name it was called by, which
    // is how mountCalls tells the tools apart.
    for (const char* p : {"/sbin/mount_smbfs", "/sbin/mount_nfs", "/usr/sbin/diskutil", "/sbin/umount", "/sbin/mount"})
      mac.writeOwned(mac.root() + p, tool, 0755);
    mac.writeOwned(mac.limactl(), readFile(std::string(VORN_SOURCE_DIR) + "/tests/fakes/engine/fake-limactl"), 0755);
    ::mkdir((mac.root() + "/etc").c_str(), 0755);
    // When the tests run as root the agent and its tools run as kNobody, who must be able to write
    // the mount table and the logs in this folder. The (void)! quiets the warning about an unused
    // result.
    if (agenttest::runningAsRoot()) (void)!::chown((mac.root() + "/etc").c_str(), agenttest::kNobody, agenttest::kNobody);
    // This is what the fake SMB mount compares with: a volume whose password differs gets an
    // authentication error.
    mac.writeOwned(mac.root() + "/etc/smb-password", kPassword, 0644);
    // The engine is running and has one container, labelled as Ann's. The NFS test names it as its
    // volume's container, so that the agent can run a script in it.
    mac.writeOwned(mac.root() + "/bin/limactl-state.json",
                   json{{"vm", {{"status", "Running"}}},
                        {"containers", {{"vorn-9", {{"state", "running"}, {"label", FakeControlPlane::bucketOf(ann)}}}}}}
                       .dump(),
                   0644);
  }
  void TearDown() override {
    // The agent stops first, while the service it talks to and the environment setting are still
    // there.
    agentProc.reset();
    fake.stop();
    configDir.reset();
  }

  // Starts the agent, enrols it as Ann and subscribes. Call it once the volumes, appliances and
  // listener of the test are ready. The agent belongs to the fixture, so a second call would
  // replace it.
  Conn subscribed() {
    agentProc = std::make_unique<AgentProcess>(home, std::vector<std::string>{"--api", fake.url(), "--limactl", mac.limactl()},
                                              std::map<std::string, std::string>{mac.env()});
    // The socket can be used only once the agent says that it listens. EXPECT is used because a
    // gtest ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(eventually([&] { return agentProc->err().find("listening on") != std::string::npos; })) << agentProc->err();
    Conn c(home.socketPath());
    // The user's id is padded to four digits: id 7 gives vorn-TEST-0007-0001. The code has to be
    // in the fake's state before the agent presents it.
    std::string code = fmt::format("vorn-TEST-{:04d}-0001", ann.id);
    fake.withState([&](FakeControlPlane::State& s) { s.enrolCodes[code] = json{{"code", code}, {"user_id", ann.id}}; });
    c.result("auth.enroll", {{"code", code}});
    c.result("events.subscribe");
    // Events that came during the setup are dropped, so that a test counts only its own.
    c.takeQueued();
    return c;
  }
  // Each entry is one call in the order it was made: the tool's name and its arguments, separated
  // by tabs.
  std::vector<std::string> mountCalls() const {
    std::vector<std::string> out;
    std::string log = readFile(mac.root() + "/etc/mount-argv.log");
    size_t at = 0;
    while (at < log.size()) {
      size_t nl = log.find('\n', at);
      std::string line = log.substr(at, nl - at);
      if (line != "mount") out.push_back(line);  // the table is read all the time
      at = nl + 1;
    }
    return out;
  }
  // How many mount.changed events came so far.
  size_t mountChanged(Conn& c) {
    size_t n = 0;
    // Taking the queue empties it, so a second call counts only what came since the first, and
    // events of other kinds are dropped with it.
    for (auto& e : c.takeQueued()) n += e["event"] == "mount.changed";
    return n;
  }
  std::string root() const { return home.path("Vornvale"); }
  // Read from the disk, not asked of the agent. When the last entry is gone the file holds null,
  // so the tests compare with json() and not with an empty array.
  json wanted() const { return json::parse(readFile(home.path("config/mounts.json"))); }

  // Members are made in the order they are declared: home must come before mac, and fake before
  // appliances, which are built from them.
  AgentHome home;
  std::optional<testsupport::ScopedEnv> configDir;  // VORN_CONFIG_DIR while a test runs
  FakeMac mac{home};
  FakeControlPlane fake;
  ApplianceReplies appliances{fake};
  FakeControlPlane::User ann;
  std::unique_ptr<AgentProcess> agentProc;
};

TEST_F(Mount, SMBVolumeWithThePasswordOnlyInTheKeychain) {
  Listener smb;
  int64_t id = fake.addVolume("vt_ann_login", "media", 1 << 30, "nfs+smb")["id"];
  appliances.set(id, {{"identity", {{"smb_host", "127.0.0.1"}, {"smb_port", smb.port}}}});
  appliances.setMount(id, {{"username", "vorn"}, {"password", kPassword}});
  Conn c = subscribed();

  const std::string folder = root() + "/media";
  json attached = c.result("mount.attach", {{"volume_id", id}});
  // The volume is served over both NFS and SMB, and the agent chooses SMB.
  EXPECT_EQ(attached, (json{{"volume_id", id}, {"name", "media"}, {"mountpoint", folder}, {"protocol", "smb"}}));
  EXPECT_EQ(statOf(folder).mode, 0700u);
  // The address names the user but no password, and -N tells mount_smbfs not to ask for one, so it
  // has to come from the keychain.
  EXPECT_EQ(mountCalls(), (std::vector<std::string>{"mount_smbfs\t-N\t//vorn@127.0.0.1:" + smb.port + "/media\t" + folder}));
  // At least one, not exactly one, because the agent's background loop publishes the same event on
  // its ticks.
  EXPECT_GE(mountChanged(c), 1u);
  EXPECT_EQ(c.result("mount.state"),
            (json{{{"source", "//vorn@127.0.0.1:" + smb.port + "/media"}, {"mountpoint", folder}, {"fstype", "smbfs"}, {"name", "media"}}}));
  EXPECT_EQ(wanted(), (json{{{"volume_id", id}, {"name", "media"}}}));
  // The password went to the keychain tool's standard input (hex-encoded) and nowhere else.
  for (const auto& f : {"/etc/mount-argv.log", "/usr/bin/security-argv.log", "/usr/bin/security-stdin.log", "/bin/limactl-argv.log"})
    EXPECT_EQ(readFile(mac.root() + f).find("p@ss"), std::string::npos) << f;
  // The pattern stops at the quote that opens the value of -X, where the password follows in hex.
  // With -U an item that exists already is updated instead of being an error.
  EXPECT_NE(readFile(mac.root() + "/usr/bin/security-stdin.log")
                .find(R"("add-internet-password" "-U" "-a" "vorn" "-s" "127.0.0.1" "-P" ")" + smb.port + R"(" "-X" ")"),
            std::string::npos);

  // Mounted already: answered at once, no tool, no event.
  EXPECT_EQ(c.result("mount.attach", {{"volume_id", id}}), attached);
  // mountCalls leaves out readings of the table, so this says that nothing was mounted a second
  // time.
  EXPECT_EQ(mountCalls().size(), 1u);

  // diskutil refuses, umount does it; the folder stays; the wanted mount goes.
  mac.writeOwned(mac.root() + "/etc/diskutil-fails", "", 0644);
  EXPECT_EQ(c.result("mount.detach", {{"volume_id", id}}), (json{{"detached", folder}}));
  auto calls = mountCalls();
  // The first call is the mount from above, and the other two are the attempts to unmount,
  // diskutil before umount.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "diskutil\tunmount\t" + folder);
  EXPECT_EQ(calls[2], "umount\t" + folder);
  EXPECT_TRUE(statOf(folder).exists);
  EXPECT_EQ(c.result("mount.state"), json::array());
  EXPECT_EQ(wanted(), json());
  // Detached for good: the password it kept in the keychain went with it.
  EXPECT_EQ(readFile(mac.root() + "/usr/bin/security-items").find("internet:"), std::string::npos);
  // Not mounted: nothing to run.
  c.takeQueued();
  // Detaching what is not mounted gives the same answer as a real detach, so a caller may repeat
  // it. This time the volume is named by its folder, not by its id.
  EXPECT_EQ(c.result("mount.detach", {{"name", "media"}}), (json{{"detached", folder}}));
  EXPECT_EQ(mountCalls().size(), 3u);

  // A wrong password is the tool's own last line.
  appliances.setMount(id, {{"username", "vorn"}, {"password", "wrong"}});
  // The tool's name appears twice: the agent puts it in front of the tool's last line, which
  // begins with it too.
  EXPECT_EQ(c.call("mount.attach", {{"volume_id", id}})["error"],
            (json{{"code", -32002}, {"message", "mount_smbfs: mount_smbfs: server rejected the connection: Authentication error"}}));
  appliances.setMount(id, {{"username", "vorn"}, {"password", ""}});
  // An empty password is refused by the agent itself. The message is not one of mount_smbfs,
  // unlike the wrong password above.
  EXPECT_EQ(c.call("mount.attach", {{"volume_id", id}})["error"],
            (json{{"code", -32002}, {"message", "the control plane has no SMB password for media"}}));
}

TEST_F(Mount, NFSVolumesViewsAndRefusals) {
  int64_t id = fake.addVolume("vt_ann_login", "docs", 1 << 30, "nfs")["id"];
  appliances.set(id, {{"identity", {{"container", "vorn-9"}, {"nfs_port", 2049}}}});
  int64_t blk = fake.addVolume("vt_ann_login", "blk", 1 << 30, "iscsi")["id"];
  // As a folder name this would lead out of the Vornvale folder to the one above it.
  int64_t bad = fake.addVolume("vt_ann_login", "..", 1 << 30, "nfs")["id"];
  Conn c = subscribed();

  auto list = c.result("methods.list");
  // Counts the methods that carry a local key, those the agent answers itself. Adding or removing
  // one changes the 27 expected below.
  size_t locals = 0;
  for (const auto& m : list) locals += m.contains("local");
  EXPECT_EQ(locals, 27u);

  const std::string folder = root() + "/docs";
  EXPECT_EQ(c.result("mount.attach", {{"volume_id", id}}),
            (json{{"volume_id", id}, {"name", "docs"}, {"mountpoint", folder}, {"protocol", "nfs"}}));
  // For NFS the port goes into the options and the share is the volume's name. There is no user
  // and no keychain.
  EXPECT_EQ(mountCalls(), (std::vector<std::string>{"mount_nfs\t-o\tvers=4,port=2049\t127.0.0.1:/docs\t" + folder}));
  // The export folder is handed to the Mac's user inside the appliance.
  json state = json::parse(readFile(mac.root() + "/bin/limactl-state.json"));
  // The doubled braces are fmt's escape, so the shell sees ${VORN_EXPORT_DIR:-/srv/vorn}. The
  // folder changes hands only while uid 0 owns it, so an owner set earlier is kept, and || true
  // lets the script succeed when there is nothing to do. The list has one entry: the script ran
  // once.
  EXPECT_EQ(state["containers"]["vorn-9"]["scripts"],
            (json{fmt::format("d=\"${{VORN_EXPORT_DIR:-/srv/vorn}}\"; [ \"$(stat -c %u \"$d\")\" = 0 ] && chown {}:{} \"$d\" || true",
                              agentUid(), agenttest::runningAsRoot() ? agenttest::kNobody : ::getgid())}));
  // Again: no second mount, but the table is published all the same.
  c.takeQueued();
  c.result("mount.attach", {{"volume_id", id}});
  EXPECT_EQ(mountCalls().size(), 1u);
  // The queue was emptied just before the second attach, so the events of the first are not
  // counted here.
  EXPECT_GE(mountChanged(c), 1u);

  // A view: read-only, its own folder and share, not a wanted mount.
  json view = c.result("mount.attach", {{"volume_id", id}, {"view", "tt-20260102030405"}});
  // The folder's name joins the volume, the word view and the view's own name, so it lies beside
  // the volume's folder and both can be mounted together.
  EXPECT_EQ(view["mountpoint"], root() + "/docs-view-tt-20260102030405");
  // The view has a share of its own on the same port, and rdonly is what keeps it from being
  // written to.
  EXPECT_EQ(mountCalls().back(), "mount_nfs\t-o\tvers=4,port=2049,rdonly\t127.0.0.1:/view-tt-20260102030405\t" +
                                     root() + "/docs-view-tt-20260102030405");
  EXPECT_EQ(wanted(), (json{{{"volume_id", id}, {"name", "docs"}}}));
  // Detaching the view's folder by name forgets nothing.
  c.result("mount.detach", {{"name", "docs-view-tt-20260102030405"}});
  // The view has the same volume id as the entry in the list, so the agent must not drop the entry
  // because of the id alone.
  EXPECT_EQ(wanted(), (json{{{"volume_id", id}, {"name", "docs"}}}));

  EXPECT_EQ(c.call("mount.attach", {{"volume_id", blk}})["error"],
            (json{{"code", -32002},
                  {"message", "on a Mac, Vornvale mounts SMB and NFS volumes; blk is ISCSI (the appliance serves it to other machines)"}}));
  EXPECT_EQ(c.call("mount.attach", {{"volume_id", bad}})["error"],
            (json{{"code", -32002}, {"message", "the volume name \"..\" cannot be a folder name (letters, digits, - and _ only)"}}));
  // The view's name becomes part of a folder and of a share, so it is checked like a volume's
  // name.
  EXPECT_EQ(c.call("mount.attach", {{"volume_id", id}, {"view", "../../x"}})["error"]["code"], -32002);
  // A name given to detach is turned into a path below the Vornvale folder, so it is held to the
  // rule as well: this one would point to etc beside that folder.
  EXPECT_EQ(c.call("mount.detach", {{"name", "../etc"}})["error"]["code"], -32002);
  EXPECT_FALSE(statOf(home.path("x")).exists);
}

TEST_F(Mount, NamesTheMountTableCannotShowAreRefusedAndADetachMustUnmount) {
  // A line of the mount table reads "source on folder (type, options)". With " on " and
  // parentheses inside a name, the line could no longer be split with certainty.
  int64_t odd = fake.addVolume("vt_ann_login", "a (b) on c", 1 << 30, "nfs")["id"];
  // A line break would spread one mount over two lines of the table.
  int64_t broken = fake.addVolume("vt_ann_login", "line\nbreak", 1 << 30, "nfs")["id"];
  int64_t id = fake.addVolume("vt_ann_login", "docs", 1 << 30, "nfs")["id"];
  // The refused volumes get a port as well, so a missing appliance cannot be the reason for the
  // errors below.
  for (int64_t v : {odd, broken, id}) appliances.set(v, {{"identity", {{"nfs_port", 2049}}}});
  Conn c = subscribed();

  EXPECT_EQ(c.call("mount.attach", {{"volume_id", odd}})["error"],
            (json{{"code", -32002}, {"message", "the volume name \"a (b) on c\" cannot be a folder name (letters, digits, - and _ only)"}}));
  EXPECT_EQ(c.call("mount.attach", {{"volume_id", broken}})["error"]["code"], -32002);
  EXPECT_EQ(c.call("mount.attach", {{"volume_id", id}, {"view", "my view"}})["error"]["code"], -32002);
  // The names were refused before a mount tool was started.
  EXPECT_TRUE(mountCalls().empty());

  // A detach whose tools say "done" but leave it mounted is no success.
  c.result("mount.attach", {{"volume_id", id}});
  // While this file exists the fake tools report success but leave the entry in the table.
  mac.writeOwned(mac.root() + "/etc/unmount-lies", "", 0644);
  // The agent has to look at the table after the tools have finished, since their exit status
  // alone would say that the folder is free.
  EXPECT_EQ(c.call("mount.detach", {{"volume_id", id}})["error"],
            (json{{"code", -32002}, {"message", "unmount: " + root() + "/docs is still mounted"}}));
  // The failed detach leaves the entry in the list, so the saved list still agrees with what is
  // mounted.
  EXPECT_EQ(wanted(), (json{{{"volume_id", id}, {"name", "docs"}}}));
  ::unlink((mac.root() + "/etc/unmount-lies").c_str());
  EXPECT_EQ(c.result("mount.detach", {{"volume_id", id}}), (json{{"detached", root() + "/docs"}}));
  EXPECT_EQ(c.result("mount.state"), json::array());
}

TEST_F(Mount, AListOfMountsThatCannotBeSavedIsNoSuccess) {
  int64_t id = fake.addVolume("vt_ann_login", "docs", 1 << 30, "nfs")["id"];
  appliances.set(id, {{"identity", {{"nfs_port", 2049}}}});
  Conn c = subscribed();
  const std::string folder = root() + "/docs";
  const std::string list = home.path("config/mounts.json");
  c.result("mount.attach", {{"volume_id", id}});
  c.result("mount.detach", {{"volume_id", id}});
  // After one attach and one detach the list has been saved and is empty, which is the known state
  // the rest begins from.
  ASSERT_EQ(wanted(), json());
  // A folder in the list's place: it cannot be saved.
  auto block = [&] {
    ::unlink(list.c_str());
    // A file cannot be written over a folder. A failed ASSERT here leaves only the lambda, not the
    // test.
    ASSERT_EQ(::mkdir(list.c_str(), 0700), 0);
  };

  block();
  json r = c.call("mount.attach", {{"volume_id", id}});
  EXPECT_EQ(r["error"]["code"], -32002) << r;
  // Only the beginning is compared: what follows the colon is the reason the save failed. The
  // message has to say that the mount itself worked, or the user would take the folder for
  // unmounted.
  EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(
      folder + " is mounted, but it will not be mounted again when this Mac starts: keeping the list of mounts: "))
      << r;
  // Asked again once the list can be saved: remembered.
  ::rmdir(list.c_str());
  // The folder is still mounted from the failed call, so this attach has nothing to mount, yet it
  // must save the list all the same.
  EXPECT_EQ(c.result("mount.attach", {{"volume_id", id}})["mountpoint"], folder);
  EXPECT_EQ(wanted(), (json{{{"volume_id", id}, {"name", "docs"}}}));

  block();
  r = c.call("mount.detach", {{"volume_id", id}});
  EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(
      folder + " is unmounted, but it will be mounted again when this Mac starts: keeping the list of mounts: "))
      << r;
  ::rmdir(list.c_str());
  // The same for a detach: the folder is unmounted already, and the repeated call still has to
  // take the entry out of the list.
  EXPECT_EQ(c.result("mount.detach", {{"volume_id", id}}), (json{{"detached", folder}}));
  EXPECT_EQ(wanted(), json());
}

TEST_F(Mount, AnySMBUserReachesTheKeychainQuotedAndItsPasswordGoesWithTheVolume) {
  Listener smb;
  // Each part is there for a reason: a leading dash can be taken for an option, and spaces, quotes
  // and the backslash have a meaning in the quoted commands that the keychain tool reads.
  const std::string user = "-odd \"user\" \\ 'x'";
  int64_t id = fake.addVolume("vt_ann_login", "media", 1 << 30, "smb")["id"];
  appliances.set(id, {{"identity", {{"smb_host", "127.0.0.1"}, {"smb_port", smb.port}}}});
  appliances.setMount(id, {{"username", user}, {"password", kPassword}});
  Conn c = subscribed();
  // The keychain's internet passwords (the sign-in's own item left out).
  auto internet = [&] {
    std::string out, all = readFile(mac.root() + "/usr/bin/security-items");
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("internet:")) out += line + "\n";
    return out;
  };
  // One line of the fake keychain: host and port, a tab, the user as it is, a tab, then the
  // password in hex, which begins with 70407373 for p@ss.
  const std::string item = "internet:127.0.0.1:" + smb.port + "\t" + user + "\t" + toHex(kPassword) + "\n";

  c.result("mount.attach", {{"volume_id", id}});
  EXPECT_EQ(internet(), item);
  // In the address the user is percent-encoded: the space becomes %20, the double quote %22, the
  // backslash %5C and the apostrophe %27. The dash stays, as the argument begins with // and is
  // not read as an option.
  EXPECT_EQ(mountCalls().at(0), "mount_smbfs\t-N\t//-odd%20%22user%22%20%5C%20%27x%27@127.0.0.1:" + smb.port + "/media\t" + root() + "/media");
  for (const auto& f : {"/etc/mount-argv.log", "/usr/bin/security-argv.log", "/usr/bin/security-stdin.log"})
    EXPECT_EQ(readFile(mac.root() + f).find("p@ss"), std::string::npos) << f;

  // Detached for good: its password leaves the keychain.
  c.result("mount.detach", {{"name", "media"}});
  EXPECT_EQ(internet(), "");
  // Mounted again, then the volume removed: the same.
  c.result("mount.attach", {{"volume_id", id}});
  // The password was deleted by the detach, so this attach has to store it anew.
  EXPECT_EQ(internet(), item);
  // The volume is removed while it is mounted and without a detach before it, so the removal
  // itself has to unmount the folder and delete the password.
  c.result("volumes.remove", {{"volume_id", id}});
  EXPECT_EQ(c.result("mount.state"), json::array());
  EXPECT_EQ(internet(), "");
}

}  // namespace
}  // namespace vorn::sessiontest
