// vorn admin tokens prune: remove every revoked or expired token row (all
// tenants, or --tenant).
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/tokens/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminTokensPruneCmd(app& a) {
  auto tenant = std::make_shared<std::int64_t>(0);
  auto c = std::make_unique<command::Command>();
  c->use = "prune";
  c->shortHelp = "Remove every revoked or expired token row (all tenants, or --tenant)";
  c->flags().addInt64("tenant", "", 0, "only this tenant id", tenant.get());
  c->run = [&a, tenant](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    const bool all = *tenant <= 0;
    std::string scope = all ? "every tenant" : fmt::format("tenant {}", *tenant);
    if (auto st = a.confirm(fmt::format("Remove every revoked or expired token row for {}?", scope)); !st) return st;
    auto reply = (*client)->Post("/v1/admin/tokens/prune", json{{"tenant_id", all ? json(nullptr) : json(*tenant)}},
                                 Shape::change());
    if (!reply) return sys::fail(reply.error());
    const std::string removed = field(text::objectOf(*reply), "removed");
    if (removed.empty()) return a.printer->Done(*reply, "removed the revoked and expired token rows of {}", scope);
    return a.printer->Done(*reply, "removed {} token row(s)", removed);
  };
  return c;
}

}  // namespace vorn::cmd
