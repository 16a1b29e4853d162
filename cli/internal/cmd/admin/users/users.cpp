// vorn admin users: operators review sign-ups and manage customer accounts. A
// user is named by id or e-mail address; the service holds the data and
// enforces the operator role.
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newAdminUsersListCmd(app& a);
std::unique_ptr<command::Command> newAdminUsersShowCmd(app& a);
std::unique_ptr<command::Command> newAdminUsersApproveCmd(app& a);  // decision.cpp
std::unique_ptr<command::Command> newAdminUsersRejectCmd(app& a);   // decision.cpp
std::unique_ptr<command::Command> newAdminUsersDeleteCmd(app& a);

std::unique_ptr<command::Command> newAdminUsersCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "users";
  c->aliases = {"user", "registrations"};
  c->shortHelp = "Approve, reject, inspect and delete users";
  c->addCommand([&a] { return newAdminUsersListCmd(a); });
  c->addCommand([&a] { return newAdminUsersShowCmd(a); });
  c->addCommand([&a] { return newAdminUsersApproveCmd(a); });
  c->addCommand([&a] { return newAdminUsersRejectCmd(a); });
  c->addCommand([&a] { return newAdminUsersDeleteCmd(a); });
  return c;
}

}  // namespace vorn::cmd
