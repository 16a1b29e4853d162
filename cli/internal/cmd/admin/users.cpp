// vorn admin users and tenants: operators review sign-ups and manage
// customer accounts. A user is named by id or e-mail address; the service
// holds the data and enforces the operator role.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/text/id.hpp"
#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// The id of the user `ref` names: the first of all users whose e-mail equals
// ref under Unicode simple case folding, or whose id (as text) equals ref. A
// matching user whose id is not a whole number from 1 to 2^63-1 fails naming
// them, with nothing sent; no match is exit code 4.
sys::Result<std::int64_t> resolveUser(const api::Client& c, std::string_view ref) {
  auto reply = c.Get("/v1/admin/users", {{"state", "all"}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  for (const json& u : objectsIn(*reply, "users")) {
    const json& id = u.contains("id") ? u["id"] : json();
    if (!text::equalFold(field(u, "email"), ref) && output::Str(id) != ref) continue;
    if (auto usable = text::idOf(id)) return *usable;
    return fail(fmt::format("user {} has no usable id in the user list; nothing was sent", text::quote(ref)));
  }
  return fail(exitError::make(4, fmt::format("no user {}", text::quote(ref))));
}

std::string userPath(std::int64_t id, std::string_view suffix = "") {
  return fmt::format("/v1/admin/users/{}{}", id, suffix);
}

std::unique_ptr<command::Command> newListCmd(app& a) {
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
    if (!client) return fail(client.error());
    api::Query query;
    if (!state->empty()) query.emplace_back("state", *state);
    auto reply = (*client)->Get("/v1/admin/users", query);
    if (!reply) return fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& u : objectsIn(*reply, "users"))
      rows.push_back({field(u, "id"), field(u, "email"), field(u, "tenant_name"), field(u, "email_verified"),
                      field(u, "approved_at"), field(u, "rejected_at"), field(u, "totp"), field(u, "volumes"),
                      field(u, "created_at")});
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      a.printer->Notice("no users in state {}", *state);
      return {};
    }
    return a.printer->PrintTable(
        {"id", "email", "tenant", "verified", "approved", "rejected", "totp", "volumes", "created"}, rows, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show <id|email>";
  c->shortHelp = "Show a user and what their account holds";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto id = resolveUser(**client, args[0]);
    if (!id) return fail(id.error());
    auto reply = (*client)->Get(userPath(*id));
    if (!reply) return fail(reply.error());
    return a.printer->PrintKV(
        kvFromMap(text::objectOf(*reply), {"id", "email", "tenant_name", "approved_at", "rejected_at", "volumes"}), *reply);
  };
  return c;
}

// approve and reject: one request on the user, no question.
std::unique_ptr<command::Command> newDecisionCmd(app& a, std::string action, std::string past, std::string shortHelp) {
  auto c = std::make_unique<command::Command>();
  c->use = action + " <id|email>";
  c->shortHelp = std::move(shortHelp);
  c->example = fmt::format("  vorn admin users {} ann@example.com", action);
  c->args = command::exactArgs(1);
  c->run = [&a, action, past](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto id = resolveUser(**client, args[0]);
    if (!id) return fail(id.error());
    auto reply = (*client)->Post(userPath(*id, "/" + action));
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "{} {}", past, args[0]);
  };
  return c;
}

std::unique_ptr<command::Command> newDeleteCmd(app& a) {
  auto email = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "delete <id|email>";
  c->shortHelp = "Delete a user, their tenant and every volume (typed email required)";
  c->example = "  vorn admin users delete ann@example.com --confirm-email ann@example.com";
  c->args = command::exactArgs(1);
  c->flags().addString("confirm-email", "", "", "the user's email, typed back (required)", email.get());
  c->run = [&a, email](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (email->empty()) return fail(usage("--confirm-email is required (the user's email, typed)"));
    auto id = resolveUser(**client, args[0]);
    if (!id) return fail(id.error());
    // The typed address is the confirmation; the service compares it.
    auto reply = (*client)->Do("DELETE", userPath(*id), {}, json{{"confirm_email", *email}});
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "deleted user {}", args[0]);
  };
  return c;
}

std::unique_ptr<command::Command> newTenantsListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List tenants";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get("/v1/admin/tenants");
    if (!reply) return fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& t : objectsIn(*reply, "tenants"))
      rows.push_back({field(t, "id"), field(t, "name"), field(t, "bucket_slug"),
                      output::Bytes(t.value("purchased_capacity_bytes", json())),
                      output::Bytes(t.value("used_bytes", json())), field(t, "volumes"), field(t, "users")});
    return a.printer->PrintTable({"id", "name", "slug", "capacity", "used", "volumes", "users"}, rows, *reply);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newAdminUsersCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "users";
  c->aliases = {"user", "registrations"};
  c->shortHelp = "Approve, reject, inspect and delete users";
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newShowCmd(a); });
  c->addCommand([&a] {
    return newDecisionCmd(a, "approve", "approved", "Approve a pending registration (sends the welcome mail)");
  });
  c->addCommand([&a] {
    return newDecisionCmd(a, "reject", "rejected", "Reject a registration (silent; frees the IP slot)");
  });
  c->addCommand([&a] { return newDeleteCmd(a); });
  return c;
}

std::unique_ptr<command::Command> newAdminTenantsCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "tenants";
  c->shortHelp = "List tenants with usage";
  c->addCommand([&a] { return newTenantsListCmd(a); });
  return c;
}

}  // namespace vorn::cmd
