// vorn admin hubs: the hubs that run the storage tier. One is the primary;
// the others are replicas that copy its data in recurring passes. This file
// holds the group and the three one-call members of the action family (poll,
// rescan, onboard-revoke); every other member is built in its own file beside
// it, and what they share is in common.hpp.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file unless marked; one line each in
// newAdminHubsCmd attaches them.
std::unique_ptr<command::Command> newAdminHubsListCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsReplicationCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsScanCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsAddCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsPreflightCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsOnboardKeyCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBuildCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBuildStatusCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsPromoteCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsPromoteStatusCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsDemoteCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsAcceptDeletionsCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsPollCmd(app& a);  // below
std::unique_ptr<command::Command> newAdminHubsRescanCmd(app& a);  // below
std::unique_ptr<command::Command> newAdminHubsOnboardRevokeCmd(app& a);  // below
std::unique_ptr<command::Command> newAdminHubsEnableCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsSetAddressCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsRemoveCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBootstrapCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBootstrapStatusCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBootstrapForgetCmd(app& a);

namespace {

constexpr std::string_view kHubsLong =
    "A hub is a Debian host that runs the storage tier. One hub is the primary;\n"
    "the others are replicas that copy its data in recurring passes.\n"
    "\n"
    "The very first hub is built with \"bootstrap\". Every further hub is added\n"
    "(\"scan\" fetches its host key, \"add\" registers it) and then built from the\n"
    "primary (\"build\"). \"promote\" makes another hub the primary; \"demote\"\n"
    "turns a former primary into a replica.";

}  // namespace

std::unique_ptr<command::Command> newAdminHubsPollCmd(app& a) {
  return actionCmd("Poll a hub's health now", "  vorn admin hubs poll hub-b", a, {"poll", "polled {}", nullptr, nullptr});
}

std::unique_ptr<command::Command> newAdminHubsRescanCmd(app& a) {
  return actionCmd("Re-read a hub's SSH host key", "  vorn admin hubs rescan hub-b", a,
                   {"rescan", "rescanned {}", nullptr, nullptr});
}

std::unique_ptr<command::Command> newAdminHubsOnboardRevokeCmd(app& a) {
  return actionCmd("Revoke a hub's onboarding key on the primary", "  vorn admin hubs onboard-revoke hub-b", a,
                   {"onboard-revoke", "revoked onboarding key for {}", nullptr, nullptr});
}

std::unique_ptr<command::Command> newAdminHubsCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "hubs";
  c->aliases = {"hub"};
  c->shortHelp = "Add, build, promote, demote and remove hubs";
  c->longHelp = std::string(kHubsLong);

  // In this order:
  c->addCommand([&a] { return newAdminHubsListCmd(a); });
  c->addCommand([&a] { return newAdminHubsReplicationCmd(a); });
  c->addCommand([&a] { return newAdminHubsScanCmd(a); });
  c->addCommand([&a] { return newAdminHubsAddCmd(a); });
  c->addCommand([&a] { return newAdminHubsPreflightCmd(a); });
  c->addCommand([&a] { return newAdminHubsOnboardKeyCmd(a); });
  c->addCommand([&a] { return newAdminHubsBuildCmd(a); });
  c->addCommand([&a] { return newAdminHubsBuildStatusCmd(a); });
  c->addCommand([&a] { return newAdminHubsPromoteCmd(a); });
  c->addCommand([&a] { return newAdminHubsPromoteStatusCmd(a); });
  c->addCommand([&a] { return newAdminHubsDemoteCmd(a); });
  c->addCommand([&a] { return newAdminHubsAcceptDeletionsCmd(a); });
  c->addCommand([&a] { return newAdminHubsPollCmd(a); });
  c->addCommand([&a] { return newAdminHubsRescanCmd(a); });
  c->addCommand([&a] { return newAdminHubsOnboardRevokeCmd(a); });
  c->addCommand([&a] { return newAdminHubsEnableCmd(a); });
  c->addCommand([&a] { return newAdminHubsSetAddressCmd(a); });
  c->addCommand([&a] { return newAdminHubsRemoveCmd(a); });
  c->addCommand([&a] { return newAdminHubsBootstrapCmd(a); });
  c->addCommand([&a] { return newAdminHubsBootstrapStatusCmd(a); });
  c->addCommand([&a] { return newAdminHubsBootstrapForgetCmd(a); });
  return c;
}

}  // namespace vorn::cmd
