// vorn admin: the commands of the operators who run the service. They make no
// role check of their own: the control plane answers a customer's token with
// "not found" on every operator path, and run() turns that into the
// operator-commands message. The group has no handler of its own
// (rejectStrayArgs gives it one), and the root hides it from a customer.
#include "cli/internal/cmd/admin/admin.hpp"

#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subgroups, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newAdminHubsCmd(app& a);
std::unique_ptr<command::Command> newAdminUsersCmd(app& a);
std::unique_ptr<command::Command> newAdminTenantsCmd(app& a);
std::unique_ptr<command::Command> newAdminTokensCmd(app& a);
std::unique_ptr<command::Command> newAdminExportsCmd(app& a);

std::unique_ptr<command::Command> newAdminCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "admin";
  c->shortHelp = "Operator commands: hubs, users, tenants";
  c->longHelp =
      "Commands for the operators who run the service: hubs, users, tenants, API\n"
      "tokens and export orders.\n"
      "\n"
      "They work for the account the control plane lists as its operator (on the\n"
      "hosted service, ops@vornvale.io). A customer's token gets \"not found\" here;\n"
      "\"vorn auth whoami\" shows whether the saved token is an operator's.";

  // In this order:
  c->addCommand([&a] { return newAdminHubsCmd(a); });
  c->addCommand([&a] { return newAdminUsersCmd(a); });
  c->addCommand([&a] { return newAdminTenantsCmd(a); });
  c->addCommand([&a] { return newAdminTokensCmd(a); });
  c->addCommand([&a] { return newAdminExportsCmd(a); });
  return c;
}

}  // namespace vorn::cmd
