// vorn recovery: the recovery volumes that `vorn restore` makes: list them,
// turn one into an ordinary volume, or delete one.
#include "cli/internal/cmd/recovery/recovery.hpp"

#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newRecoveryListCmd(app& a);
std::unique_ptr<command::Command> newRecoveryPromoteCmd(app& a);
std::unique_ptr<command::Command> newRecoveryDeleteCmd(app& a);

std::unique_ptr<command::Command> newRecoveryCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "recovery";
  c->aliases = {"recoveries"};
  c->shortHelp = "Recovery volumes made by `vorn restore`: list, promote, delete";
  c->addCommand([&a] { return newRecoveryListCmd(a); });
  c->addCommand([&a] { return newRecoveryPromoteCmd(a); });
  c->addCommand([&a] { return newRecoveryDeleteCmd(a); });
  return c;
}

}  // namespace vorn::cmd
