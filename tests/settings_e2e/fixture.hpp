// The fixture of the setting and appliance tests: the fake control plane with
// its setting routes, a signed-in customer with a few volumes, and the built
// vorn run with stdin /dev/null, a pipe or a terminal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/control_plane/appliance_routes.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/fakes/control_plane/volume_setting_routes.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vorn.hpp"

namespace vorn::settingstest {

using fakes::FakeControlPlane;
using json = nlohmann::json;
using testsupport::Proc;
using testsupport::Stdin;

class SettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addUser("tok-ann", "ann@example.com", false);
    ASSERT_TRUE(fake.start());
    fakes::addVolumeSettingRoutes(fake);
    files = fake.addVolume("tok-ann", "files", std::int64_t{100} << 30, "nfs")["id"];
    disks = fake.addVolume("tok-ann", "disks", std::int64_t{100} << 30, "iscsi")["id"];
  }
  void TearDown() override { fake.stop(); }

  // vorn signed in as Ann through VORN_TOKEN; `env` entries are added last.
  Proc vorn(const std::vector<std::string>& args, Stdin in = Stdin::Null, const std::string& input = "",
            const std::vector<std::string>& env = {}) {
    std::vector<std::string> full = {"VORN_TOKEN=tok-ann"};
    full.insert(full.end(), env.begin(), env.end());
    return testsupport::runVorn({VORN_BIN, dir.path(), fake.url()}, args, full, in, input);
  }

  // "METHOD target body" of each request after the volume lookups.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : fake.journal())
      if (r.target != "/v1/volumes") out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    return out;
  }

  testsupport::TempDir dir{"vorn-settings"};
  FakeControlPlane fake;
  fakes::ApplianceReplies appliances{fake};
  std::int64_t files = 0, disks = 0;
};

}  // namespace vorn::settingstest
