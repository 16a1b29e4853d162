// vorn admin hubs remove: decommission a hub.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsRemoveCmd(app& a) {
  struct Options {
    bool force = false, wipe = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "remove <hub>";
  c->shortHelp = "Decommission a hub";
  c->example =
      "  vorn admin hubs remove hub-c --yes\n"
      "  vorn admin hubs remove hub-c --force --wipe";
  c->args = command::exactArgs(1);
  c->flags().addBool("force", "", false, "remove even if the hub cannot be reached", &o->force);
  c->flags().addBool("wipe", "", false, "also wipe the hub's data", &o->wipe);
  c->run = [&a, o](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto id = resolveHub(apiOf(**client), args[0]);
    if (!id) return sys::fail(id.error());
    if (auto st = a.confirm(fmt::format("Remove hub {}?", args[0])); !st) return st;
    api::Query query;
    if (o->force) query.emplace_back("force", "1");
    if (o->wipe) query.emplace_back("wipe", "1");
    auto reply = (*client)->Delete(hubPath(*id), query, Shape::change());
    if (!reply) return sys::fail(reply.error());
    if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(*reply);
    const json r = text::objectOf(reply->value_or(json()));
    if (auto it = r.find("steps"); it != r.end() && it->is_array()) {
      std::vector<output::Line> lines;
      for (const auto& step : *it) lines.push_back({"", output::Str(step)});
      return a.printer->PrintLines(lines, r);
    }
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
