// vorn recovery delete: delete a recovery volume.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/recovery/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newRecoveryDeleteCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "delete <id>";
  c->shortHelp = "Delete a recovery volume";
  c->example = "  vorn recovery delete 4 --yes";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (auto st = checkID("vorn recovery delete", args[0]); !st) return st;
    if (auto st = a.confirm(fmt::format("Delete recovery volume {}?", args[0])); !st) return st;
    auto reply = (*client)->Delete(recoveryPath(args[0]), {}, Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "deleted recovery {}", args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
