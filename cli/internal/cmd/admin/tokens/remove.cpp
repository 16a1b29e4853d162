// vorn admin tokens remove: delete a revoked or expired token's row (--force
// revokes first).
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/tokens/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

}  // namespace

std::unique_ptr<command::Command> newAdminTokensRemoveCmd(app& a) {
  auto force = std::make_shared<bool>(false);
  auto c = std::make_unique<command::Command>();
  c->use = "remove <id>";
  c->shortHelp = "Delete a revoked or expired token's row (--force revokes first)";
  c->args = command::exactArgs(1);
  c->flags().addBool("force", "", false, "revoke first if the token is still active", force.get());
  c->run = [&a, force](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (auto st = checkID("vorn admin tokens remove", args[0]); !st) return st;
    if (*force) {
      if (auto st = a.confirm(fmt::format("Revoke and remove token {}?", args[0])); !st) return st;
      if (auto revoked = (*client)->Post(adminTokenPath(args[0], "/revoke"), std::nullopt,
                                              Shape::change());
          !revoked) return fail(revoked.error());
    }
    auto reply = (*client)->Delete(adminTokenPath(args[0]), {}, Shape::change());
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "removed token {}", args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
