// vorn config: look at and edit the profiles file without an editor. No
// subcommand talks to the control plane or needs a token.
#include "cli/internal/cmd/config/config.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/config/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newConfigShowCmd(app& a);
std::unique_ptr<command::Command> newConfigSetCmd(app& a);
std::unique_ptr<command::Command> newConfigUseCmd(app& a);
std::unique_ptr<command::Command> newConfigProfilesCmd(app& a);
std::unique_ptr<command::Command> newConfigDeleteCmd(app& a);
std::unique_ptr<command::Command> newConfigPathCmd(app& a);

std::unique_ptr<command::Command> newConfigCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "config";
  c->shortHelp = "Show and edit the config file and its profiles";
  c->longHelp = fmt::format(
      "Show and edit the config file ({}) and its profiles.\n"
      "\n"
      "Named profiles hold the settings of other control planes, for example a\n"
      "self-hosted manager next to the hosted service. Choose one with --profile,\n"
      "VORN_PROFILE, or \"vorn config use <name>\" for every command.\n"
      "\n"
      "Keys: {}",
      config::Path(), kKeys);
  c->example =
      "  vorn config show\n"
      "  vorn --profile corp config set api_base https://manager.corp.example\n"
      "  vorn --profile corp config set ca_cert /etc/ssl/corp-ca.pem\n"
      "  vorn config use corp\n"
      "  vorn config profiles";
  c->addCommand([&a] { return newConfigShowCmd(a); });
  c->addCommand([&a] { return newConfigSetCmd(a); });
  c->addCommand([&a] { return newConfigUseCmd(a); });
  c->addCommand([&a] { return newConfigProfilesCmd(a); });
  c->addCommand([&a] { return newConfigDeleteCmd(a); });
  c->addCommand([&a] { return newConfigPathCmd(a); });
  return c;
}

}  // namespace vorn::cmd
