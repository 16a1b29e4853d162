// vorn admin hubs replication: show replication lag between the primary and
// each replica.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kReplicationLong =
    "Show replication between the primary and each replica, one row per hub.\n"
    "\n"
    "\"lag s\" is what a promotion of that replica would lose right now. \"last\n"
    "pass\" is the verdict of the replica's most recent data pass. A replica\n"
    "refuses a pass that would delete more than a quarter of what it holds (its\n"
    "delete guard), so a wiped primary is not mirrored within minutes; when the\n"
    "primary really did shrink, the lag keeps growing until an operator accepts\n"
    "it with \"vorn admin hubs accept-deletions <hub>\".";

}  // namespace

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
    const bool failing = text::flag(hub, "pass_failing", text::Spellings::Boolean).value_or(false);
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
                    text::flag(hub, "lag_is_true", text::Spellings::Boolean).value_or(false) ? "yes" : "no",
                    pending.is_number() ? output::Bytes(pending) : "",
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

std::unique_ptr<command::Command> newAdminHubsReplicationCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "replication";
  c->shortHelp = "Show replication lag between the primary and each replica";
  c->longHelp = std::string(kReplicationLong);
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get("/v1/admin/hubs/replication", {}, hubListShape());
    if (!reply) return fail(reply.error());
    return replicationRows(a, reply->value_or(json()));
  };
  return c;
}

}  // namespace vorn::cmd
