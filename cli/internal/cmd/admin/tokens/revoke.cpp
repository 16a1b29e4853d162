// vorn admin tokens revoke: revoke any tenant's token.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/tokens/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminTokensRevokeCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "revoke <id>";
  c->shortHelp = "Revoke any tenant's token";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (auto st = checkID("vorn admin tokens revoke", args[0]); !st) return st;
    if (auto st = a.confirm(fmt::format("Revoke token {}?", args[0])); !st) return st;
    auto reply = (*client)->Post(adminTokenPath(args[0], "/revoke"), std::nullopt,
                                 Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "revoked token {}", args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
