// vorn auth token prune: remove every revoked or expired token row.
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAuthTokenPruneCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "prune";
  c->shortHelp = "Remove every revoked or expired token row";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (auto st = a.confirm("Remove every revoked or expired token row?"); !st) return st;
    auto reply = (*client)->Post("/v1/auth/tokens/prune", std::nullopt, Shape::change());
    if (!reply) return sys::fail(reply.error());
    const std::string removed = field(text::objectOf(*reply), "removed");
    if (removed.empty()) return a.printer->Done(*reply, "removed the revoked and expired token rows");
    return a.printer->Done(*reply, "removed {} token row(s)", removed);
  };
  return c;
}

}  // namespace vorn::cmd
