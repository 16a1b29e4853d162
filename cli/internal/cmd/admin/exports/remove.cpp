// vorn admin exports remove: remove an export job and its files on the hub.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/exports/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminExportsRemoveCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "remove <id>";
  c->shortHelp = "Remove an export job and its files on the hub";
  c->example = "  vorn admin exports remove 12";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = checkID("export id", args[0]); !st) return st;
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Delete(jobPath(args[0]), {}, Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "export {} removed", args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
