// vorn admin tokens list: list tokens across tenants.
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/admin/tokens/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/auth/token/common.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminTokensListCmd(app& a) {
  struct Options {
    std::string state, tenant, user;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List tokens across tenants";
  c->flags().addString("state", "", "all", "all, active, expired or revoked", &o->state);
  c->flags().addString("tenant", "", "", "only this tenant id", &o->tenant);
  c->flags().addString("user", "", "", "only this user id", &o->user);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    api::Query query;
    for (auto [key, value] : {std::pair{"state", &o->state}, {"tenant_id", &o->tenant}, {"user_id", &o->user}})
      if (!value->empty()) query.emplace_back(key, *value);
    auto reply = (*client)->Get("/v1/admin/tokens", query, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& t : objectsIn(*reply, "tokens")) {
      std::string expires = field(t, "expires_at");
      rows.push_back({field(t, "id"), field(t, "tenant_name"), field(t, "user_email"), field(t, "label"),
                      tokenState(t), expires.empty() ? "never" : expires, field(t, "last_used_at")});
    }
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      return a.printer->Empty("no tokens match");
    }
    return a.printer->PrintTable({"id", "tenant", "user", "label", "state", "expires", "last used"}, rows, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
