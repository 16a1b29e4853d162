// vorn config delete: remove a profile.
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/config/update.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newConfigDeleteCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "delete <profile>";
  c->shortHelp = "Remove a profile";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto saved = config::Update([&](config::File& file) {
      file.Delete(args[0]);
      return sys::Status{};
    });
    if (!saved) return sys::fail(saved.error());
    return a.printer->Done({}, "removed profile {}", args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
