// vorn admin exports setup-hub: configure a hub's HTTPS download endpoint for
// its public name (certificate from Let's Encrypt).
#include <memory>
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminExportsSetupHubCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "setup-hub <hub name>";
  c->shortHelp = "Configure a hub's HTTPS download endpoint for its public name (certificate from Let's Encrypt)";
  c->longHelp =
      "Run export-setup on the hub. Its web server then serves /x/<token>/<file>\n"
      "from /srv/export/public under the hub's address, and nothing else. This is\n"
      "done once per hub; a hub built from the current paste blocks has it already.\n"
      "The hub needs ports 80 and 443 reachable from the internet.";
  c->example = "  vorn admin exports setup-hub hub-a";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Post("/v1/admin/exports/setup-hub", json{{"hub", args[0]}},
                                 Shape::change());
    if (!reply) return sys::fail(reply.error());
    const json r = text::objectOf(*reply);
    const std::string address = fieldOr(r, "address", "<its public name>"), said = field(r, "output");
    return a.printer->Done(*reply, "{} serves export downloads at https://{}/x/...{}", args[0], address,
                           said.empty() ? "" : " (" + said + ")");
  };
  return c;
}

}  // namespace vorn::cmd
