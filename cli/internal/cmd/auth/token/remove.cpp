// vorn auth token remove: delete the row of a revoked or expired token.
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/auth/token/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAuthTokenRemoveCmd(app& a) {
  auto force = std::make_shared<bool>(false);
  auto c = std::make_unique<command::Command>();
  c->use = "remove <id>";
  c->shortHelp = "Delete the row of a revoked or expired token";
  c->longHelp =
      "Delete the row of a token that no longer works (revoked or expired). The\n"
      "service refuses an active token; --force revokes it and removes it in one go.";
  c->args = command::exactArgs(1);
  c->flags().addBool("force", "", false, "revoke first if the token is still active", force.get());
  c->run = [&a, force](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    const std::string& id = args[0];
    if (auto st = checkID("vorn auth token remove", id); !st) return st;
    if (*force) {
      if (auto st = a.confirm(fmt::format("Revoke and remove token {}?", id)); !st) return st;
      if (auto revoked = (*client)->Delete(tokenPath(id), {}, Shape::change());
          !revoked) return sys::fail(revoked.error());
    }
    auto reply = (*client)->Delete(tokenPath(id) + "/record", {}, Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "removed token {}", id);
  };
  return c;
}

}  // namespace vorn::cmd
