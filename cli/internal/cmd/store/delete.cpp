// vorn store delete: forget a store (refused while volumes still use it).
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/store/common.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

// Deletes one store by its id once the user has agreed. The run obtains the client and checks the
// id before it asks, so a bad id never leads to a prompt, and the request goes out only after
// confirm succeeds.
std::unique_ptr<command::Command> newStoreDeleteCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "delete <id>";
  c->shortHelp = "Forget a store (refused while volumes still use it)";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (auto st = checkID("vorn store delete", args[0]); !st) return st;
    if (auto st = a.confirm(fmt::format(
            "Forget store {}? Vorn stops using it; the bucket and its contents are untouched.", args[0]));
        !st)
      return st;
    // The path is built from the id that checkID accepted above, so that check must stay ahead of
    // this call.
    auto reply = (*client)->Delete(storePath(args[0]), {}, Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "deleted store {}", args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
