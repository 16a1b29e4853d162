// vorn auth token revoke: revoke a token: it stops working, the row stays for
// the record.
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/auth/common.hpp"
#include "cli/internal/cmd/auth/token/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAuthTokenRevokeCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "revoke <id>";
  c->shortHelp = "Revoke a token: it stops working, the row stays for the record";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    const std::string& id = args[0];
    if (auto st = checkID("vorn auth token revoke", id); !st) return st;
    if (auto st = a.confirm(fmt::format("Revoke token {}? Anything using it stops working.", id)); !st) return st;
    // The token in use is ended on purpose only by logout --expire. When the
    // service cannot say which one that is (the call fails, or its answer
    // names no token), the revoke goes on.
    auto who = (*client)->Post("/v1/auth/whoami", std::nullopt, whoamiShape());
    if (who) {
      // The id in use as a number or its text ("41" is token 41).
      auto inUse = idIn(text::objectOf(*who), "token_id");
      if (inUse && idIn(json{{"id", id}}, "id") == inUse)
        return sys::fail(usage(fmt::format(
            "token {} is the one this computer is using; to end it on purpose run `vorn auth logout --expire`", id)));
    }
    auto reply = (*client)->Delete(tokenPath(id), {}, Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "revoked token {} (`vorn auth token remove {}` deletes its row)", id, id);
  };
  return c;
}

}  // namespace vorn::cmd
