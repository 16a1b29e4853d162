// vorn recovery promote: turn a recovery volume into an ordinary volume.
#include <memory>
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/recovery/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newRecoveryPromoteCmd(app& a) {
  auto name = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "promote <id>";
  c->shortHelp = "Turn a recovery volume into an ordinary volume";
  c->example = "  vorn recovery promote 4 --name backups-restored";
  c->args = command::exactArgs(1);
  c->flags().addString("name", "", "", "name of the resulting volume (required)", name.get());
  c->run = [&a, name](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (name->empty()) return sys::fail(usage("--name is required"));
    if (auto st = checkPromoteName(*name); !st) return st;
    if (auto st = checkID("vorn recovery promote", args[0]); !st) return st;
    auto reply = (*client)->Post(recoveryPath(args[0]) + "/promote", json{{"new_name", *name}},
                                 Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "promoted recovery {} to volume {}", args[0],
                           fieldOr(text::objectOf(*reply), "name", *name));
  };
  return c;
}

}  // namespace vorn::cmd
