// vorn auth token: mint, list, revoke, remove and prune the API tokens of
// the signed-in user's tenant. A token expires 90 days after it is made
// unless a lifetime is given; revoking stops it at once and keeps its row;
// removing deletes the row of a token that no longer works.
#include "cli/internal/cmd/auth/token.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kTokenLong =
    "API tokens of your tenant. A token acts as the user who made it. It expires\n"
    "90 days after it is made unless you give another lifetime. Revoking a token\n"
    "stops it at once and keeps its row for the record; removing deletes the row\n"
    "of a token that is revoked or expired; pruning removes every such row.";

constexpr std::string_view kTokenExamples =
    "  vorn auth token create --label \"backup server\"\n"
    "  vorn auth token create --label ci --expires 30d\n"
    "  vorn auth token create --label kiosk --expires never\n"
    "  vorn auth token create --label ci -o json | jq -r .token\n"
    "  vorn auth token list\n"
    "  vorn auth token list -o json | jq '.[] | select(.state == \"expired\")'\n"
    "  vorn auth token revoke 7 --yes\n"
    "  vorn auth token remove 7\n"
    "  vorn auth token remove 7 --force --yes\n"
    "  vorn auth token prune --yes";

std::string tokenPath(std::string_view id) { return "/v1/auth/tokens/" + seg(id); }

std::unique_ptr<command::Command> newCreateCmd(app& a) {
  struct options {
    std::string label, expires;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "create";
  c->shortHelp = "Mint a new token for the same user (shown once)";
  c->flags().addString("label", "", "", "what this token is for", &o->label);
  c->flags().addString("expires", "", "", "lifetime: 30d, 90d, 1y or never (default: the server's 90 days)",
                       &o->expires);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    json body = {{"label", o->label}};
    auto days = parseExpiry(o->expires);
    if (!days) return fail(days.error());
    if (*days >= 0) body["expires_in_days"] = *days;
    auto reply = (*client)->Post("/v1/auth/tokens", body);
    if (!reply) return fail(reply.error());
    if (a.printer->Format == output::Format::JSON) return a.printer->PrintJSON(*reply);

    // The secret is shown this once: it prints under --quiet too.
    const json r = text::objectOf(*reply);
    if (auto st = a.printer->PrintText(field(r, "token")); !st) return st;
    std::string expires = field(r, "expires_at");
    a.printer->Notice("token {} created (label {}, expires {}). It is shown once; store it now.", field(r, "id"),
                      text::quote(o->label), expires.empty() ? "never" : expires);
    return {};
  };
  return c;
}

std::unique_ptr<command::Command> newListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List this tenant's tokens with their state";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get("/v1/auth/tokens");
    if (!reply) return fail(reply.error());
    std::vector<output::Row> rows;
    if (*reply && (*reply)->is_array())
      for (const json& e : **reply) {
        const json t = text::objectOf(e);
        std::string expires = field(t, "expires_at");
        rows.push_back({field(t, "id"), field(t, "label"), field(t, "user_email"), tokenState(t),
                        expires.empty() ? "never" : expires, field(t, "created_at"), field(t, "last_used_at")});
      }
    return a.printer->PrintTable({"id", "label", "user", "state", "expires", "created", "last used"}, rows, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newRevokeCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "revoke <id>";
  c->shortHelp = "Revoke a token: it stops working, the row stays for the record";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    const std::string& id = args[0];
    if (auto st = checkID("vorn auth token revoke", id); !st) return st;
    if (auto st = a.confirm(fmt::format("Revoke token {}? Anything using it stops working.", id)); !st) return st;
    // The token in use is ended on purpose only by logout --expire. When the
    // service cannot say which one that is, the revoke goes on.
    if (auto who = (*client)->Post("/v1/auth/whoami"); who) {
      std::string inUse = field(text::objectOf(*who), "token_id");
      if (!inUse.empty() && inUse == id)
        return fail(usage(fmt::format(
            "token {} is the one this computer is using; to end it on purpose run `vorn auth logout --expire`", id)));
    }
    auto reply = (*client)->Delete(tokenPath(id));
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "revoked token {} (`vorn auth token remove {}` deletes its row)", id, id);
  };
  return c;
}

std::unique_ptr<command::Command> newRemoveCmd(app& a) {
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
    if (!client) return fail(client.error());
    const std::string& id = args[0];
    if (auto st = checkID("vorn auth token remove", id); !st) return st;
    if (*force) {
      if (auto st = a.confirm(fmt::format("Revoke and remove token {}?", id)); !st) return st;
      if (auto revoked = (*client)->Delete(tokenPath(id)); !revoked) return fail(revoked.error());
    }
    auto reply = (*client)->Delete(tokenPath(id) + "/record");
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "removed token {}", id);
  };
  return c;
}

std::unique_ptr<command::Command> newPruneCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "prune";
  c->shortHelp = "Remove every revoked or expired token row";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (auto st = a.confirm("Remove every revoked or expired token row?"); !st) return st;
    auto reply = (*client)->Post("/v1/auth/tokens/prune");
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "removed {} token row(s)", field(text::objectOf(*reply), "removed"));
  };
  return c;
}

}  // namespace

sys::Result<std::int64_t> parseExpiry(std::string_view input) {
  std::string s(text::trimSpace(input));
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (s.empty()) return -1;
  if (s == "0" || s == "none" || s == "never") return 0;
  std::int64_t factor = 1;
  switch (s.back()) {
    case 'd': factor = 1; s.pop_back(); break;
    case 'w': factor = 7; s.pop_back(); break;
    case 'm': factor = 30; s.pop_back(); break;
    case 'y': factor = 365; s.pop_back(); break;
    default: break;
  }
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  // A lifetime beyond what a day count can hold is refused like any other bad one.
  if (!whole || n <= 0 || n > std::numeric_limits<std::int64_t>::max() / factor)
    return std::unexpected(usage("--expires wants a lifetime like 30d, 12w, 6m, 1y, or never"));
  return n * factor;
}

std::string tokenState(const json& row) {
  if (std::string s = field(row, "state"); !s.empty()) return s;
  if (row.is_object()) {
    auto it = row.find("revoked_at");
    if (it != row.end() && !it->is_null()) return "revoked";
  }
  return "active";
}

std::unique_ptr<command::Command> newAuthTokenCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "token";
  c->shortHelp = "Create, list, revoke and remove API tokens";
  c->longHelp = std::string(kTokenLong);
  c->example = std::string(kTokenExamples);
  c->addCommand([&a] { return newCreateCmd(a); });
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newRevokeCmd(a); });
  c->addCommand([&a] { return newRemoveCmd(a); });
  c->addCommand([&a] { return newPruneCmd(a); });
  return c;
}

}  // namespace vorn::cmd
