// The customer commands end to end: the built vorn, signed in as Ann, against
// the fake control plane, where she has one volume, backups (100 GiB). A test
// may run vorn's command tree in its own process instead (inProcess).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/support/files.hpp"
#include "tests/support/inprocess.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vorn.hpp"

namespace vorn {

using fakes::FakeControlPlane;
using json = nlohmann::json;
using testsupport::Proc;

inline constexpr std::int64_t GiB = std::int64_t{1} << 30;

class CustomerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.addUser("tok-ann-5f1e", "ann@example.com", false, "Ann Co");
    backups = fake.addVolume("tok-ann-5f1e", "backups", 100 * GiB)["id"].get<std::int64_t>();
  }
  void TearDown() override { fake.stop(); }

  // vorn signed in as Ann (or, with signedIn false, without a token); stdin
  // an empty pipe, or a terminal on which `typed` is typed once `prompt` shows.
  Proc vorn(const std::vector<std::string>& args, bool signedIn = true) {
    testsupport::RunOptions o{.env = env(signedIn), .in = testsupport::Stdin::Pipe};
    return run(args, o);
  }
  Proc vornAtTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& typed) {
    testsupport::RunOptions o{.env = env(true), .in = testsupport::Stdin::Pty};
    bool sent = false;
    o.watch = [&](testsupport::Running& r) {
      if (!sent && r.err().find(prompt) != std::string::npos) {
        sent = true;
        r.type(typed);
      }
    };
    return run(args, o);
  }

  std::vector<FakeControlPlane::Recorded> requests(const std::string& method, const std::string& path = "") {
    std::vector<FakeControlPlane::Recorded> out;
    for (auto& r : fake.journal())
      if (r.method == method && (path.empty() || r.path == path)) out.push_back(r);
    return out;
  }
  std::string vol(std::string_view suffix) const { return fmt::format("/v1/volumes/{}{}", backups, suffix); }

  testsupport::TempDir dir{"vorn-customer"};
  FakeControlPlane fake;
  std::int64_t backups = 0;
  std::vector<std::string> extraEnv;  // "KEY=VALUE" entries for the next runs
  // vorn() runs the command tree in this process (runVornInProcess) instead
  // of starting the program; a run at a terminal starts the program all the same.
  bool inProcess = false;

 private:
  std::vector<std::string> env(bool signedIn) const {
    std::vector<std::string> e = {"VORN_CONFIG_DIR=" + dir.path(), "HOME=" + dir.path(), "VORN_API_BASE=" + fake.url()};
    if (signedIn) e.push_back("VORN_TOKEN=tok-ann-5f1e");
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return e;
  }
  Proc run(const std::vector<std::string>& args, const testsupport::RunOptions& o) const {
    Proc p = inProcess && o.in != testsupport::Stdin::Pty ? testsupport::runVornInProcess(args, o)
                                                          : testsupport::runVorn(args, o);
    if (p.timedOut) ADD_FAILURE() << "vorn did not finish";
    return p;
  }
};

}  // namespace vorn
