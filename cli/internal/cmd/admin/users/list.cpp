// vorn admin users list: list users (pending approval by default).
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/admin/users/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminUsersListCmd(app& a) {
  auto state = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List users (pending approval by default)";
  c->example =
      "  vorn admin users list --state all\n"
      "  vorn admin users list -o plain | cut -f2     # e-mail addresses waiting for approval";
  c->flags().addString("state", "", "pending", "pending, approved, rejected or all", state.get());
  c->run = [&a, state](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    api::Query query;
    if (!state->empty()) query.emplace_back("state", *state);
    auto reply = (*client)->Get("/v1/admin/users", query, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& u : objectsIn(*reply, "users"))
      rows.push_back({field(u, "id"), field(u, "email"), field(u, "tenant_name"), field(u, "email_verified"),
                      field(u, "approved_at"), field(u, "rejected_at"), field(u, "totp"), field(u, "volumes"),
                      field(u, "created_at")});
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      return a.printer->Empty("no users in state {}", *state);
    }
    return a.printer->PrintTable(
        {"id", "email", "tenant", "verified", "approved", "rejected", "totp", "volumes", "created"}, rows, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
