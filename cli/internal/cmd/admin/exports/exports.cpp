// vorn admin exports: the operator's side of customer copies. List every
// export job, create one for any tenant's volume (a preserved account's
// included), remove one with its files on the hub, set up a hub's public
// download endpoint, and mark a media order shipped.
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newAdminExportsListCmd(app& a);
std::unique_ptr<command::Command> newAdminExportsCreateCmd(app& a);
std::unique_ptr<command::Command> newAdminExportsRemoveCmd(app& a);
std::unique_ptr<command::Command> newAdminExportsSetupHubCmd(app& a);
std::unique_ptr<command::Command> newAdminExportsShipCmd(app& a);

std::unique_ptr<command::Command> newAdminExportsCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "exports";
  c->shortHelp = "Export downloads: list, create for any tenant, remove, set up a hub's endpoint";
  c->addCommand([&a] { return newAdminExportsListCmd(a); });
  c->addCommand([&a] { return newAdminExportsCreateCmd(a); });
  c->addCommand([&a] { return newAdminExportsRemoveCmd(a); });
  c->addCommand([&a] { return newAdminExportsSetupHubCmd(a); });
  c->addCommand([&a] { return newAdminExportsShipCmd(a); });
  return c;
}

}  // namespace vorn::cmd
