#include "tests/support/vorn.hpp"

#include <chrono>
#include <stdexcept>

namespace vorn::testsupport {

std::vector<std::string> vornEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"VORN_TOKEN=",       "VORN_API_BASE=",     "VORN_PROFILE=",     "VORN_CA_CERT=",
                                  "VORN_INSECURE=",    "VORN_CONFIG_DIR=",   "VORN_AGENT_SOCKET=",
                                  "VORN_DOWNLOAD_BASE=", "VORN_API_TIMEOUT=", "XDG_RUNTIME_DIR=", "http_proxy=",       "HTTP_PROXY=",
                                  "https_proxy=",      "HTTPS_PROXY=",       "all_proxy=",        "ALL_PROXY="};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Proc runVornProgram(const std::string& program, const std::vector<std::string>& args, RunOptions o,
                    TerminalState* terminal) {
  o.env = vornEnvironment(o.env);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, o, terminal);
}

Proc runVorn(const VornRun& run, const std::vector<std::string>& args, const std::vector<std::string>& env, Stdin in,
             const std::string& input) {
  std::vector<std::string> full = {"VORN_CONFIG_DIR=" + run.dir, "HOME=" + run.dir, "VORN_API_BASE=" + run.apiBase,
                                   "VORN_AGENT_SOCKET=" + run.dir + "/agent.sock", "VORN_API_TIMEOUT=20s"};
  full.insert(full.end(), env.begin(), env.end());
  Proc p = runVornProgram(run.bin, args, {.env = full, .in = in, .input = input, .timeout = std::chrono::seconds(60)});
  if (p.timedOut) throw std::runtime_error("vorn did not finish within a minute");
  return p;
}

}  // namespace vorn::testsupport
