// vorn config delete: remove a profile.
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newConfigDeleteCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "delete <profile>";
  c->shortHelp = "Remove a profile";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto file = config::Load();
    if (!file) return sys::fail(file.error());
    file->Delete(args[0]);
    if (auto st = config::Save(*file); !st) return st;
    return a.printer->Done({}, "removed profile {}", args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
