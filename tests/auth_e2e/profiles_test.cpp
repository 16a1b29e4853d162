// Writers of the profiles file at the same time, each a real vorn: every
// change that was reported saved is in the file afterwards.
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

}  // namespace
}  // namespace vorn::authtest
