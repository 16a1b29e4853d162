// vorn config path: print the config file path.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/output/printer.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newConfigPathCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "path";
  c->shortHelp = "Print the config file path";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    return output::Write(a.out, config::Path() + "\n");
  };
  return c;
}

}  // namespace vorn::cmd
