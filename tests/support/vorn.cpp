#include "tests/support/vorn.hpp"

#include <chrono>
#include <stdexcept>

namespace vorn::testsupport {

Proc runVorn(const VornRun& run, const std::vector<std::string>& args, const std::vector<std::string>& env, Stdin in,
             const std::string& input) {
  std::vector<std::string> full = {"VORN_CONFIG_DIR=" + run.dir,
                                   "HOME=" + run.dir,
                                   "VORN_API_BASE=" + run.apiBase,
                                   "VORN_AGENT_SOCKET=" + run.dir + "/agent.sock",
                                   "VORN_TOKEN=",
                                   "VORN_PROFILE=",
                                   "VORN_CA_CERT=",
                                   "VORN_INSECURE=",
                                   "VORN_API_TIMEOUT=20s"};
  full.insert(full.end(), env.begin(), env.end());
  std::vector<std::string> argv = {run.bin};
  argv.insert(argv.end(), args.begin(), args.end());
  Proc p = testsupport::run(argv, {.env = full, .in = in, .input = input, .timeout = std::chrono::seconds(60)});
  if (p.timedOut) throw std::runtime_error("vorn did not finish within a minute");
  return p;
}

}  // namespace vorn::testsupport
