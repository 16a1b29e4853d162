// The built vorn run as a user would, with a private VORN_CONFIG_DIR and the
// vorn variables of the test's own environment cleared.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vorn::shelltest {

class VornTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"vorn-shell"};

  std::string configDir() const { return dir / "cfg"; }
  std::string configFile() const { return configDir() + "/config"; }
  void writeConfig(const std::string& json) const;

  // vorn with args; `env` entries are added; `input`, when not empty, is
  // standard input through a pipe (otherwise /dev/null).
  testsupport::Proc vorn(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                         const std::string& input = "") const;
};

}  // namespace vorn::shelltest
