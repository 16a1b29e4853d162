// Writers of the profiles file at the same time, each a real vorn: every
// change that was reported saved is in the file afterwards.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/auth_e2e/harness.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/support/vorn.hpp"

namespace vorn::authtest {
namespace {

using fakes::FakeControlPlane;
using json = nlohmann::json;

json profilesOf(const std::string& dir) { return json::parse(readFile(dir + "/config")); }

TEST(ProfilesFile, ConcurrentConfigSetsAllKeepTheirProfiles) {
  TempDir d;
  const std::vector<std::string> env = {"VORN_CONFIG_DIR=" + d.path, "HOME=" + d.path};
  constexpr int kWriters = 20;
  std::vector<Proc> runs(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        runs[i] = testsupport::runVorn(
            {"--profile", fmt::format("q{}", i), "config", "set", "api_base", fmt::format("https://q{}.example", i)},
            {.env = env});
      });
  }
  for (int i = 0; i < kWriters; ++i) ASSERT_EQ(runs[i].code, 0) << "q" << i << ": " << runs[i].err;
  json f = profilesOf(d.path);
  for (int i = 0; i < kWriters; ++i) {
    const std::string name = fmt::format("q{}", i);
    ASSERT_TRUE(f["profiles"].contains(name)) << name << " was lost: " << f.dump();
    EXPECT_EQ(f["profiles"][name]["api_base"], fmt::format("https://q{}.example", i));
  }
  EXPECT_EQ(modeOf(d.path + "/config"), 0600);
}

// The sign-in waits on the service; what other writers save meanwhile stays.
TEST(ProfilesFile, LoginKeepsWhatWasSavedWhileItWaited) {
  FakeControlPlane fake;
  ASSERT_TRUE(fake.start());
  auto ann = fake.addUser("tok-ann", "ann@example.com", false, "Ann Co");
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  fake.route("POST", "/v1/auth/whoami", [&](FakeControlPlane::Call& c) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return FakeControlPlane::Reply::ok(
        {{"email", ann.email}, {"is_admin", false}, {"tenant_name", "Ann Co"}, {"token_id", c.token ? c.token->id : 0}});
  });

  TempDir d;
  const std::vector<std::string> env = {"VORN_CONFIG_DIR=" + d.path, "HOME=" + d.path};
  ASSERT_EQ(testsupport::runVorn({"--profile", "work", "config", "set", "download_base", "https://dl.example"},
                                 {.env = env})
                .code,
            0);
  Proc login;
  std::jthread signingIn([&] {
    login = testsupport::runVorn({"auth", "login", "--token", "tok-ann", "--api", fake.url(), "--profile", "work"},
                                 {.env = env});
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
  }
  Proc other = testsupport::runVorn({"--profile", "other", "config", "set", "api_base", "https://other.example"},
                                    {.env = env});
  Proc same = testsupport::runVorn({"--profile", "work", "config", "set", "ca_cert", "/etc/work-ca.pem"}, {.env = env});
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  signingIn.join();
  ASSERT_EQ(other.code, 0) << other.err;
  ASSERT_EQ(same.code, 0) << same.err;
  ASSERT_EQ(login.code, 0) << login.err;

  json f = profilesOf(d.path);
  EXPECT_EQ(f["profiles"]["other"]["api_base"], "https://other.example") << f.dump();
  const json& work = f["profiles"]["work"];
  EXPECT_EQ(work["token"], "tok-ann");
  EXPECT_EQ(work["email"], "ann@example.com");
  EXPECT_EQ(work["download_base"], "https://dl.example");
  EXPECT_EQ(work["ca_cert"], "/etc/work-ca.pem") << f.dump();
  EXPECT_EQ(f["current_profile"], "work");
  fake.stop();
}

// A request the fake holds until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, asked = false, released = false;

  // In the route: holds the request while armed.
  void pass() {
    std::unique_lock lock(mu);
    if (!armed) return;
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  void arm(bool on) {
    std::lock_guard lock(mu);
    armed = on;
  }
  bool waitAsked() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

json identityOf(const FakeControlPlane::Call& c) {
  return {{"email", c.user->email},
          {"is_admin", c.user->isOperator},
          {"tenant_name", c.user->tenant},
          {"token_id", c.token ? c.token->id : 0}};
}

// A whoami answer is about the token it was asked with: a sign-in that saves
// another token while it waits keeps the identity it saved.
TEST(ProfilesFile, WhoamiNeverNamesATokenSavedWhileItWaited) {
  FakeControlPlane fake;
  ASSERT_TRUE(fake.start());
  fake.addUser("tok-ops", "ops@example.com", true, "Operations");
  fake.addUser("tok-ann", "ann@example.com", false, "Ann Co");
  Gate gate;
  fake.route("POST", "/v1/auth/whoami", [&](FakeControlPlane::Call& c) {
    if (!c.user) return FakeControlPlane::Reply::with(401, {{"detail", "no"}});
    if (c.user->email == "ops@example.com") gate.pass();
    return FakeControlPlane::Reply::ok(identityOf(c));
  });
  TempDir d;
  const std::vector<std::string> env = {"VORN_CONFIG_DIR=" + d.path, "HOME=" + d.path};
  ASSERT_EQ(testsupport::runVorn({"auth", "login", "--token", "tok-ops", "--api", fake.url()}, {.env = env}).code, 0);
  // The saved identity is forgotten, so that whoami has something to write.
  json f = profilesOf(d.path);
  f.erase("email");
  f.erase("operator");
  writeFile(d.path + "/config", f.dump(2) + "\n");

  gate.arm(true);
  Proc whoami;
  std::jthread asking([&] { whoami = testsupport::runVorn({"auth", "whoami"}, {.env = env}); });
  ASSERT_TRUE(gate.waitAsked());
  // Another sign-in saves its token and identity meanwhile (the fake answers
  // one request at a time, so it is written here as that sign-in would).
  f = profilesOf(d.path);
  f["token"] = "tok-ann";
  f["email"] = "ann@example.com";
  f["operator"] = false;
  writeFile(d.path + "/config", f.dump(2) + "\n");
  gate.release();
  asking.join();
  ASSERT_EQ(whoami.code, 0) << whoami.err;

  f = profilesOf(d.path);
  EXPECT_EQ(f["token"], "tok-ann");
  EXPECT_EQ(f["email"], "ann@example.com") << f.dump();
  EXPECT_EQ(f["operator"], false) << f.dump();
  fake.stop();
}

// logout --expire forgets the token it revoked, not one a sign-in saved
// while the service was answering.
TEST(ProfilesFile, LogoutExpireKeepsATokenSavedWhileItWaited) {
  FakeControlPlane fake;
  ASSERT_TRUE(fake.start());
  fake.addUser("tok-ann", "ann@example.com", false, "Ann Co");
  fake.addUser("tok-new", "ann@example.com", false, "Ann Co");
  Gate gate;
  fake.route("POST", "/v1/auth/whoami", [](FakeControlPlane::Call& c) {
    if (!c.user) return FakeControlPlane::Reply::with(401, {{"detail", "no"}});
    return FakeControlPlane::Reply::ok(identityOf(c));
  });
  fake.route("DELETE", "/v1/auth/tokens/{token_id}", [&](FakeControlPlane::Call&) {
    gate.pass();
    return FakeControlPlane::Reply::ok({{"revoked", true}});
  });
  TempDir d;
  const std::vector<std::string> env = {"VORN_CONFIG_DIR=" + d.path, "HOME=" + d.path};
  ASSERT_EQ(testsupport::runVorn({"auth", "login", "--token", "tok-ann", "--api", fake.url()}, {.env = env}).code, 0);

  gate.arm(true);
  Proc logout;
  std::jthread revoking([&] { logout = testsupport::runVorn({"auth", "logout", "--expire", "--yes"}, {.env = env}); });
  ASSERT_TRUE(gate.waitAsked());
  // Another sign-in saves its token meanwhile (written here as it would be:
  // the fake answers one request at a time).
  json f = profilesOf(d.path);
  f["token"] = "tok-new";
  writeFile(d.path + "/config", f.dump(2) + "\n");
  gate.release();
  revoking.join();
  ASSERT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out,
            "this computer's token is revoked; profile default was signed in again meanwhile and keeps its new token\n");
  EXPECT_EQ(profilesOf(d.path)["token"], "tok-new");

  // Without a sign-in meanwhile, the revoked token is forgotten as before.
  gate.arm(false);
  Proc again = testsupport::runVorn({"auth", "logout", "--expire", "--yes"}, {.env = env});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_FALSE(profilesOf(d.path).contains("token"));
  fake.stop();
}

// Another process holding the profiles file's lock: vorn says that it waits,
// naming the lock file, and gives up after a bounded wait, changing nothing.
// Takes the real 10 s that vorn waits for the lock: the message it checks names that bound.
TEST(ProfilesFile, AWriterGivesUpOnALockHeldElsewhere) {
  TempDir d;
  const std::vector<std::string> env = {"VORN_CONFIG_DIR=" + d.path, "HOME=" + d.path};
  ASSERT_EQ(testsupport::runVorn({"config", "set", "api_base", "https://a.example"}, {.env = env}).code, 0);
  const std::string before = readFile(d.path + "/config");
  const std::string lock = d.path + "/config.lock";
  // flock(1) holds the lock until its shell is killed.
  Proc held = testsupport::run({"/bin/sh", "-c",
                                "flock -n \"$0\" sh -c 'echo $$ > \"$0.pid\"; exec sleep 60' \"$0\" >/dev/null 2>&1 &",
                                lock});
  ASSERT_EQ(held.code, 0);
  std::string pid;
  for (int i = 0; i < 3000 && (pid = readFile(lock + ".pid")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(pid.empty());
  Proc p = testsupport::runVorn({"config", "set", "api_base", "https://b.example"}, {.env = env});
  ::kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err, "waiting for " + lock + ": another process is changing the profiles file\n"
                   "vorn: gave up after 10s waiting for " + lock + ": another process holds it; the profiles file "
                   "was not changed\n");
  EXPECT_EQ(readFile(d.path + "/config"), before);
}

}  // namespace
}  // namespace vorn::authtest
