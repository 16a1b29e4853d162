// vorn admin tenants: the customer tenants and what they use.
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newAdminTenantsListCmd(app& a);

std::unique_ptr<command::Command> newAdminTenantsCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "tenants";
  c->shortHelp = "List tenants with usage";
  c->addCommand([&a] { return newAdminTenantsListCmd(a); });
  return c;
}

}  // namespace vorn::cmd
