// vorn config path: print the config file path.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newConfigPathCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "path";
  c->shortHelp = "Print the config file path";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    std::string line = config::Path() + "\n";
    if (std::fwrite(line.data(), 1, line.size(), a.out) != line.size() || std::fflush(a.out) != 0)
      return sys::fail(sys::errnoError("write", errno));
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
