/*
 * Runs the built program for a test case with a config directory of its own, optionally after
 * writing a config file there.
 */
#include "tests/shell_e2e/harness.hpp"

#include <sys/stat.h>

#include <chrono>

#include "tests/support/vorn.hpp"

namespace vorn::shelltest {

void VornTest::writeConfig(const std::string& json) const {
  ::mkdir(configDir().c_str(), 0700);
  // The result of mkdir is not looked at, so a directory left by an earlier call on the same
  // fixture is no obstacle.
  testsupport::writeFile(configFile(), json, 0600);
}

testsupport::Proc VornTest::vorn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 const std::string& input) const {
  std::vector<std::string> full = {"VORN_CONFIG_DIR=" + configDir(), "VORN_API_TIMEOUT=20s"};
  full.insert(full.end(), env.begin(), env.end());
  testsupport::RunOptions o{.env = full,
                            .in = input.empty() ? testsupport::Stdin::Null : testsupport::Stdin::Pipe,
                            .input = input,
                            .timeout = std::chrono::seconds(120)};
  return testsupport::runVorn(args, o);
}

}  // namespace vorn::shelltest
