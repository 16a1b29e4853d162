// vorn: the command-line client.
#include <string>
#include <vector>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/sys/stdfds.hpp"

#ifndef VORN_VERSION
#define VORN_VERSION "dev"
#endif
#ifndef VORN_COMMIT
#define VORN_COMMIT "none"
#endif
#ifndef VORN_DATE
#define VORN_DATE "unknown"
#endif

int main(int argc, char** argv) {
  vorn::sys::openStandardDescriptors();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vorn::cmd::Execute({VORN_VERSION, VORN_COMMIT, VORN_DATE}, args);
}
