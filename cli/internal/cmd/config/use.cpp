// vorn config use: make a profile the default for every command.
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/config/update.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

bool isDefault(std::string_view name) { return name.empty() || name == "default"; }

}  // namespace

std::unique_ptr<command::Command> newConfigUseCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "use <profile>";
  c->shortHelp = "Make a profile the default for every command";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    const std::string& name = args[0];
    auto saved = config::Update([&](config::File& file) -> sys::Status {
      if (!isDefault(name) && !file.Profiles.contains(name)) return fail(exitError::make(4, "no profile " + name));
      file.Current = isDefault(name) ? "" : name;
      return {};
    });
    if (!saved) return fail(saved.error());
    return a.printer->Done({}, "now using profile {}", name);
  };
  return c;
}

}  // namespace vorn::cmd
