// vorn appliance: the appliance that serves a volume on some computer (a
// container in the Vorn VM there). The service composes, per operating
// system, the exact steps for that computer; these commands print them to be
// run, scripted or kept, and drive three service-side actions (status,
// disconnect, flush). Nothing here runs anything on this computer.
#include "cli/internal/cmd/appliance/appliance.hpp"

#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newApplianceStatusCmd(app& a, std::shared_ptr<std::string> os);
std::unique_ptr<command::Command> newApplianceDeployCmd(app& a, std::shared_ptr<std::string> os);
std::unique_ptr<command::Command> newApplianceMountCmd(app& a, std::shared_ptr<std::string> os);  // instructions.cpp
std::unique_ptr<command::Command> newApplianceRemoveCmd(app& a, std::shared_ptr<std::string> os);  // instructions.cpp
std::unique_ptr<command::Command> newApplianceDisconnectCmd(app& a);
std::unique_ptr<command::Command> newApplianceFlushCmd(app& a);
std::unique_ptr<command::Command> newApplianceCleanupCmd(app& a, std::shared_ptr<std::string> os);

namespace {

constexpr std::string_view kLong =
    "An appliance serves a volume: a container inside the Vorn VM on some computer,\n"
    "Linux, macOS or Windows, that connects to the volume's hub and presents the\n"
    "volume over NFS, SMB or iSCSI.\n"
    "\n"
    "These commands print the exact steps the dashboard shows, for the computer's\n"
    "operating system, so that you can run them, script them or keep them. Nothing\n"
    "is run on this computer.";

}  // namespace

std::unique_ptr<command::Command> newApplianceCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "appliance";
  c->aliases = {"app"};
  c->shortHelp = "The appliance that serves a volume on your computer";
  c->longHelp = std::string(kLong);
  c->example =
      "  vorn appliance deploy backups\n"
      "  vorn appliance deploy backups --os windows\n"
      "  vorn appliance mount backups\n"
      "  vorn appliance disconnect backups --yes\n"
      "  vorn appliance cleanup --names backups,shares";

  // Every --os of the group is one value.
  auto os = std::make_shared<std::string>();
  c->addCommand([&a, os] { return newApplianceStatusCmd(a, os); });
  c->addCommand([&a, os] { return newApplianceDeployCmd(a, os); });
  c->addCommand([&a, os] { return newApplianceMountCmd(a, os); });
  c->addCommand([&a, os] { return newApplianceRemoveCmd(a, os); });
  c->addCommand([&a] { return newApplianceDisconnectCmd(a); });
  c->addCommand([&a] { return newApplianceFlushCmd(a); });
  c->addCommand([&a, os] { return newApplianceCleanupCmd(a, os); });
  return c;
}

}  // namespace vorn::cmd
