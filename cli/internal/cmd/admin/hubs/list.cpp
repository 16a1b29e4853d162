// vorn admin hubs list: list hubs with role and health.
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

sys::Status adminHubRows(app& a, const json& reply) {
  const output::Printer& p = *a.printer;
  std::vector<output::Row> rows;
  std::vector<std::string> nobody;  // primaries no peer has reached lately
  for (const json& hub : objectsIn(reply, "hubs")) {
    const json& healthOK = memberOf(hub, "last_health_ok");
    std::string health = !healthOK.is_boolean() ? "unknown" : healthOK.get<bool>() ? "ok" : "FAIL";
    if (text::flag(hub, "pass_failing", text::Spellings::Boolean).value_or(false)) health += ", replication STALLED";

    std::string serving = "-";
    const json& role = memberOf(hub, "role");
    const json& peers = memberOf(hub, "wg_peers");
    if (role.is_string() && role.get_ref<const std::string&>() == "primary" && peers.is_number()) {
      serving = fmt::format("{}/{}", text::jint(hub, "wg_peers_recent"), text::jint(hub, "wg_peers"));
      if (text::flag(hub, "serving_nobody", text::Spellings::Boolean).value_or(false)) {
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
    printed = p.Empty("no hubs; start with `vorn admin hubs bootstrap --address <host>`");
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

std::unique_ptr<command::Command> newAdminHubsListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List hubs with role and health";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Get("/v1/admin/hubs", {}, hubListShape());
    if (!reply) return sys::fail(reply.error());
    return adminHubRows(a, reply->value_or(json()));
  };
  return c;
}

}  // namespace vorn::cmd
