// vorn admin hubs: the hubs that run the storage tier. One is the primary;
// the others are replicas that copy its data in recurring passes. This file
// holds the group, the hub and replication tables, and the hub lookup every
// command with a <hub> argument uses; registration and build, bootstrap and
// the hub actions live in hubs_*.cpp beside it.
#include "cli/internal/cmd/admin/hubs.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/id.hpp"

namespace vorn::cmd {

// The group's other members, each built in its own file; one line each in
// newAdminHubsCmd attaches them.
std::unique_ptr<command::Command> newAdminHubsScanCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsAddCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsPreflightCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsOnboardKeyCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBuildCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBuildStatusCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsPromoteCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsPromoteStatusCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsDemoteCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsAcceptDeletionsCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsPollCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsRescanCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsOnboardRevokeCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsEnableCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsSetAddressCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsRemoveCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBootstrapCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBootstrapStatusCmd(app& a);
std::unique_ptr<command::Command> newAdminHubsBootstrapForgetCmd(app& a);

namespace {

using json = nlohmann::json;
using sys::fail;

constexpr std::string_view kHubsLong =
    "A hub is a Debian host that runs the storage tier. One hub is the primary;\n"
    "the others are replicas that copy its data in recurring passes.\n"
    "\n"
    "The very first hub is built with \"bootstrap\". Every further hub is added\n"
    "(\"scan\" fetches its host key, \"add\" registers it) and then built from the\n"
    "primary (\"build\"). \"promote\" makes another hub the primary; \"demote\"\n"
    "turns a former primary into a replica.";

constexpr std::string_view kReplicationLong =
    "Show replication between the primary and each replica, one row per hub.\n"
    "\n"
    "\"lag s\" is what a promotion of that replica would lose right now. \"last\n"
    "pass\" is the verdict of the replica's most recent data pass. A replica\n"
    "refuses a pass that would delete more than a quarter of what it holds (its\n"
    "delete guard), so a wiped primary is not mirrored within minutes; when the\n"
    "primary really did shrink, the lag keeps growing until an operator accepts\n"
    "it with \"vorn admin hubs accept-deletions <hub>\".";

std::unique_ptr<command::Command> newListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List hubs with role and health";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get("/v1/admin/hubs");
    if (!reply) return fail(reply.error());
    return adminHubRows(a, reply->value_or(json()));
  };
  return c;
}

std::unique_ptr<command::Command> newReplicationCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "replication";
  c->shortHelp = "Show replication lag between the primary and each replica";
  c->longHelp = std::string(kReplicationLong);
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get("/v1/admin/hubs/replication");
    if (!reply) return fail(reply.error());
    return replicationRows(a, reply->value_or(json()));
  };
  return c;
}

}  // namespace

// ---------------------------------------------------------------- shared

std::string hubPath(std::int64_t id, std::string_view suffix) {
  return fmt::format("/v1/admin/hubs/{}{}", id, suffix);
}

sys::Result<std::int64_t> resolveHub(const apiClient& c, std::string_view ref) {
  auto reply = c.Get("/v1/admin/hubs", {});
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::string known;
  for (const json& hub : objectsIn(*reply, "hubs")) {
    const std::string name = field(hub, "name");
    if (!known.empty()) known += ", ";
    known += name;
    const json& id = memberOf(hub, "id");
    if (ref != name && ref != field(hub, "address") && ref != output::Str(id)) continue;
    if (auto usable = text::idOf(id)) return *usable;
    return fail(fmt::format("hub {} has no usable id in the hub list ({}); nothing was sent",
                            text::quote(name.empty() ? ref : std::string_view(name)),
                            id.is_null() ? "none" : text::encodeJSON(id, {.indent = 0})));
  }
  return fail(exitError::make(4, fmt::format("no hub {} (known: {})", text::quote(ref), known)));
}

// ---------------------------------------------------------------- tables

sys::Status adminHubRows(app& a, const json& reply) {
  const output::Printer& p = *a.printer;
  std::vector<output::Row> rows;
  std::vector<std::string> nobody;  // primaries no peer has reached lately
  for (const json& hub : objectsIn(reply, "hubs")) {
    const json& healthOK = memberOf(hub, "last_health_ok");
    std::string health = !healthOK.is_boolean() ? "unknown" : healthOK.get<bool>() ? "ok" : "FAIL";
    if (text::jbool(hub, "pass_failing")) health += ", replication STALLED";

    std::string serving = "-";
    const json& role = memberOf(hub, "role");
    const json& peers = memberOf(hub, "wg_peers");
    if (role.is_string() && role.get_ref<const std::string&>() == "primary" && peers.is_number()) {
      serving = fmt::format("{}/{}", text::jint(hub, "wg_peers_recent"), text::jint(hub, "wg_peers"));
      if (text::jbool(hub, "serving_nobody")) {
        serving += " NOBODY";
        nobody.push_back(field(hub, "name"));
      }
    }
    const json& freeKB = memberOf(hub, "disk_free_kb");
    rows.push_back({field(hub, "id"), field(hub, "name"), field(hub, "address"),
                    output::Str(role), field(hub, "onboard_state"), health, serving,
                    field(hub, "enabled"), field(hub, "lag_s"),
                    freeKB.is_number() ? output::Bytes(freeKB.get<double>() * 1024) : ""});
  }

  sys::Status printed;
  if (rows.empty() && p.Format == output::Format::Table)
    p.Notice("no hubs; start with `vorn admin hubs bootstrap --address <host>`");
  else
    printed = p.PrintTable({"id", "name", "address", "role", "build", "health", "serving", "enabled", "lag s", "free"},
                           rows, reply);
  if (p.Format == output::Format::Table)
    for (const auto& name : nobody)
      p.Notice(
          "{} is primary and no peer has shaken hands in 3 minutes: appliances cannot reach it -- check inbound UDP "
          "51820 into that host",
          name);
  return printed;
}

sys::Status replicationRows(app& a, const json& reply) {
  const output::Printer& p = *a.printer;
  std::vector<output::Row> rows;
  std::vector<std::string> failures;
  for (const json& hub : objectsIn(reply, "hubs")) {
    const std::string name = field(hub, "name");
    const json& role = memberOf(hub, "role");
    if (role.is_string() && role.get_ref<const std::string&>() == "primary") {
      rows.push_back({name, "primary", "-", "-", "-", "-", "-", "-", "-"});
      continue;
    }
    const json& lag = memberOf(hub, "lag_s");
    const json& pending = memberOf(hub, "pending_bytes");
    const json& speed = memberOf(hub, "speed_bps");
    const json& eta = memberOf(hub, "eta_s");
    const json& pct = memberOf(hub, "repl_pct");
    const bool failing = text::jbool(hub, "pass_failing");
    std::string lastPass;
    if (failing) {
      const std::string detail = field(hub, "last_pass_detail");
      lastPass = "FAILED: " + detail;
      failures.push_back(name + ": " + detail);
    } else {
      lastPass = field(hub, "last_pass_result");
      if (lastPass.empty())
        lastPass = "unknown";
      else if (lastPass == "accepted")
        lastPass = "accepted; a pass is running (lag counts from the last completed pass until it reports)";
    }
    rows.push_back({name, output::Str(role), lag.is_number() ? std::to_string(text::jint(hub, "lag_s")) : "never",
                    text::jbool(hub, "lag_is_true") ? "yes" : "no", pending.is_number() ? output::Bytes(pending) : "",
                    speed.is_number() ? output::Bytes(speed) + "/s" : "",
                    eta.is_number() ? fmt::format("{}s", text::jint(hub, "eta_s")) : "",
                    pct.is_number() ? fmt::format("{}%", text::jint(hub, "repl_pct")) : "", lastPass});
  }
  if (auto st = p.PrintTable({"name", "role", "lag s", "measured", "pending", "speed", "eta", "data", "last pass"},
                             rows, reply);
      !st)
    return st;
  if (p.Format == output::Format::Table)
    for (const auto& line : failures) {
      p.Notice("{}", line);
      if (line.find("delete guard") != std::string::npos)
        p.Notice("  if the primary really shrank: vorn admin hubs accept-deletions {}", line.substr(0, line.find(':')));
    }
  return {};
}

// ---------------------------------------------------------------- the group

std::unique_ptr<command::Command> newAdminHubsCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "hubs";
  c->aliases = {"hub"};
  c->shortHelp = "Add, build, promote, demote and remove hubs";
  c->longHelp = std::string(kHubsLong);

  // In this order:
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newReplicationCmd(a); });
  c->addCommand([&a] { return newAdminHubsScanCmd(a); });
  c->addCommand([&a] { return newAdminHubsAddCmd(a); });
  c->addCommand([&a] { return newAdminHubsPreflightCmd(a); });
  c->addCommand([&a] { return newAdminHubsOnboardKeyCmd(a); });
  c->addCommand([&a] { return newAdminHubsBuildCmd(a); });
  c->addCommand([&a] { return newAdminHubsBuildStatusCmd(a); });
  c->addCommand([&a] { return newAdminHubsPromoteCmd(a); });
  c->addCommand([&a] { return newAdminHubsPromoteStatusCmd(a); });
  c->addCommand([&a] { return newAdminHubsDemoteCmd(a); });
  c->addCommand([&a] { return newAdminHubsAcceptDeletionsCmd(a); });
  c->addCommand([&a] { return newAdminHubsPollCmd(a); });
  c->addCommand([&a] { return newAdminHubsRescanCmd(a); });
  c->addCommand([&a] { return newAdminHubsOnboardRevokeCmd(a); });
  c->addCommand([&a] { return newAdminHubsEnableCmd(a); });
  c->addCommand([&a] { return newAdminHubsSetAddressCmd(a); });
  c->addCommand([&a] { return newAdminHubsRemoveCmd(a); });
  c->addCommand([&a] { return newAdminHubsBootstrapCmd(a); });
  c->addCommand([&a] { return newAdminHubsBootstrapStatusCmd(a); });
  c->addCommand([&a] { return newAdminHubsBootstrapForgetCmd(a); });
  return c;
}

}  // namespace vorn::cmd
