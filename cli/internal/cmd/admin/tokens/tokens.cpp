// vorn admin tokens: every tenant's API tokens, through the operator
// endpoints: list them with filters, revoke a live one, delete the row of a
// dead one, prune the dead rows of every tenant or of one.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/tokens/common.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newAdminTokensListCmd(app& a);
std::unique_ptr<command::Command> newAdminTokensRevokeCmd(app& a);
std::unique_ptr<command::Command> newAdminTokensRemoveCmd(app& a);
std::unique_ptr<command::Command> newAdminTokensPruneCmd(app& a);

namespace {

constexpr std::string_view kTokensExamples =
    "  vorn admin tokens list\n"
    "  vorn admin tokens list --state expired\n"
    "  vorn admin tokens list --tenant 12 -o json\n"
    "  vorn admin tokens revoke 41 --yes\n"
    "  vorn admin tokens remove 41\n"
    "  vorn admin tokens remove 41 --force --yes\n"
    "  vorn admin tokens prune --yes\n"
    "  vorn admin tokens prune --tenant 12 --yes";

}  // namespace

std::unique_ptr<command::Command> newAdminTokensCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "tokens";
  c->aliases = {"token"};
  c->shortHelp = "Every tenant's API tokens: list, revoke, remove, prune";
  c->example = std::string(kTokensExamples);
  c->addCommand([&a] { return newAdminTokensListCmd(a); });
  c->addCommand([&a] { return newAdminTokensRevokeCmd(a); });
  c->addCommand([&a] { return newAdminTokensRemoveCmd(a); });
  c->addCommand([&a] { return newAdminTokensPruneCmd(a); });
  return c;
}

}  // namespace vorn::cmd
