// vorn: the command-line client.
#include <string>
#include <vector>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/sys/buildfacts.hpp"
#include "cli/internal/sys/stdfds.hpp"

int main(int argc, char** argv) {
  vorn::sys::openStandardDescriptors();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto& facts = vorn::sys::buildFacts();
  return vorn::cmd::Execute({facts.version, facts.commit, facts.date}, args);
}
