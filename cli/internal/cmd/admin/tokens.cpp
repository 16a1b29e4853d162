// vorn admin tokens: every tenant's API tokens, through the operator
// endpoints: list them with filters, revoke a live one, delete the row of a
// dead one, prune the dead rows of every tenant or of one.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/auth/token.hpp"
#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kTokensExamples =
    "  vorn admin tokens list\n"
    "  vorn admin tokens list --state expired\n"
    "  vorn admin tokens list --tenant 12 -o json\n"
    "  vorn admin tokens revoke 41 --yes\n"
    "  vorn admin tokens remove 41\n"
    "  vorn admin tokens remove 41 --force --yes\n"
    "  vorn admin tokens prune --yes\n"
    "  vorn admin tokens prune --tenant 12 --yes";

std::string tokenPath(std::string_view id, std::string_view suffix = "") {
  return "/v1/admin/tokens/" + seg(id) + std::string(suffix);
}

std::unique_ptr<command::Command> newListCmd(app& a) {
  struct options {
    std::string state, tenant, user;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List tokens across tenants";
  c->flags().addString("state", "", "all", "all, active, expired or revoked", &o->state);
  c->flags().addString("tenant", "", "", "only this tenant id", &o->tenant);
  c->flags().addString("user", "", "", "only this user id", &o->user);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    api::Query query;
    for (auto [key, value] : {std::pair{"state", &o->state}, {"tenant_id", &o->tenant}, {"user_id", &o->user}})
      if (!value->empty()) query.emplace_back(key, *value);
    auto reply = (*client)->Get("/v1/admin/tokens", query);
    if (!reply) return fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& t : objectsIn(*reply, "tokens")) {
      std::string expires = field(t, "expires_at");
      rows.push_back({field(t, "id"), field(t, "tenant_name"), field(t, "user_email"), field(t, "label"),
                      tokenState(t), expires.empty() ? "never" : expires, field(t, "last_used_at")});
    }
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      a.printer->Notice("no tokens match");
      return {};
    }
    return a.printer->PrintTable({"id", "tenant", "user", "label", "state", "expires", "last used"}, rows, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newRevokeCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "revoke <id>";
  c->shortHelp = "Revoke any tenant's token";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (auto st = checkID("vorn admin tokens revoke", args[0]); !st) return st;
    if (auto st = a.confirm(fmt::format("Revoke token {}?", args[0])); !st) return st;
    auto reply = (*client)->Post(tokenPath(args[0], "/revoke"));
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "revoked token {}", args[0]);
  };
  return c;
}

std::unique_ptr<command::Command> newRemoveCmd(app& a) {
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
      if (auto revoked = (*client)->Post(tokenPath(args[0], "/revoke")); !revoked) return fail(revoked.error());
    }
    auto reply = (*client)->Delete(tokenPath(args[0]));
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "removed token {}", args[0]);
  };
  return c;
}

std::unique_ptr<command::Command> newPruneCmd(app& a) {
  auto tenant = std::make_shared<std::int64_t>(0);
  auto c = std::make_unique<command::Command>();
  c->use = "prune";
  c->shortHelp = "Remove every revoked or expired token row (all tenants, or --tenant)";
  c->flags().addInt64("tenant", "", 0, "only this tenant id", tenant.get());
  c->run = [&a, tenant](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    const bool all = *tenant <= 0;
    std::string scope = all ? "every tenant" : fmt::format("tenant {}", *tenant);
    if (auto st = a.confirm(fmt::format("Remove every revoked or expired token row for {}?", scope)); !st) return st;
    auto reply = (*client)->Post("/v1/admin/tokens/prune", json{{"tenant_id", all ? json(nullptr) : json(*tenant)}});
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "removed {} token row(s)", field(text::objectOf(*reply), "removed"));
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newAdminTokensCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "tokens";
  c->aliases = {"token"};
  c->shortHelp = "Every tenant's API tokens: list, revoke, remove, prune";
  c->example = std::string(kTokensExamples);
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newRevokeCmd(a); });
  c->addCommand([&a] { return newRemoveCmd(a); });
  c->addCommand([&a] { return newPruneCmd(a); });
  return c;
}

}  // namespace vorn::cmd
