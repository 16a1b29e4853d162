// vorn appliance disconnect: cut the appliance off from the hub (it must be re-
// deployed to serve again).
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newApplianceDisconnectCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "disconnect <volume>";
  c->shortHelp = "Cut the appliance off from the hub (it must be re-deployed to serve again)";
  c->example = "  vorn appliance disconnect backups --yes";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return sys::fail(t.error());
    if (auto st = a.confirm(
            fmt::format("Disconnect the appliance serving {}? Unflushed writes on it are lost.", t->vol.Name));
        !st)
      return st;
    auto reply = t->client->Post(volPath(t->vol.ID, "/appliance/disconnect"), std::nullopt,
                                 changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) return sys::fail(reply.error());
    const std::string count = field(text::objectOf(reply->value_or(json())), "disconnected");
    if (count.empty()) return a.printer->Done(*reply, "disconnected the appliance(s) from {}", t->vol.Name);
    return a.printer->Done(*reply, "disconnected {} appliance(s) from {}", count, t->vol.Name);
  };
  return c;
}

}  // namespace vorn::cmd
