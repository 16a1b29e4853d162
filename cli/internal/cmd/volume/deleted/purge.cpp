// vorn volume deleted purge: destroy a deleted volume's data for good.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volume/deleted/common.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newVolumeDeletedPurgeCmd(app& a) {
  auto recordsOnly = std::make_shared<bool>(false);
  auto c = std::make_unique<command::Command>();
  c->use = "purge <id>";
  c->shortHelp = "Destroy a deleted volume's data for good";
  c->example =
      "  vorn volume deleted purge 12 --yes\n"
      "  vorn volume deleted purge 12 --records-only   # the hub is gone; drop the records";
  c->args = command::exactArgs(1);
  c->flags().addBool("records-only", "", false, "only remove the records (refused while a hub is registered)",
                     recordsOnly.get());
  c->run = [&a, recordsOnly](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = checkID("vorn volume deleted purge", args[0]); !st) return st;
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (auto st = a.confirm(fmt::format(
            "Purge deleted volume {}? Every restore point is destroyed; this cannot be undone.", args[0]));
        !st)
      return st;
    auto reply = (*client)->Delete(deletedPath(args[0], *recordsOnly ? "/data/records-only" : "/data"), {},
                                   Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "purged {}", args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
