// vorn recovery list: list recovery volumes (all, or those made from one
// volume).
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// The own-data cell: "all" while the recovery holds all of its data itself.
std::string ownData(const json& rec) {
  auto it = rec.find("hydration_pct");
  if (it == rec.end() || it->is_null()) return "all";
  return output::Str(*it) + "%";
}

}  // namespace

std::unique_ptr<command::Command> newRecoveryListCmd(app& a) {
  auto refresh = std::make_shared<bool>(false);
  auto c = std::make_unique<command::Command>();
  c->use = "list [volume]";
  c->shortHelp = "List recovery volumes (all, or those made from one volume)";
  c->example = "  vorn recovery list\n  vorn recovery list backups --refresh";
  c->args = command::rangeArgs(0, 1);
  c->flags().addBool("refresh", "", false, "ask the appliance for fresh state", refresh.get());
  c->run = [&a, refresh](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    std::string path = "/v1/recoveries";
    if (!args.empty()) {
      auto v = resolveVolume(**client, args[0]);
      if (!v) return fail(v.error());
      path = volPath(v->ID, "/recoveries");
    }
    api::Query query;
    if (*refresh) query.emplace_back("refresh", "1");
    auto reply = (*client)->Get(path, query, Shape::unread());
    if (!reply) return fail(reply.error());

    std::vector<output::Row> rows;
    for (const json& r : objectsIn(*reply, "recoveries"))
      rows.push_back({field(r, "id"), field(r, "name"), field(r, "recovery_of_volume_id"), field(r, "rewind_to"),
                      field(r, "state"), ownData(r), output::Bytes(r.value("stored_bytes", json())),
                      field(r, "share")});
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      return a.printer->Empty("no recovery volumes");
    }
    return a.printer->PrintTable({"id", "name", "from volume", "point in time", "state", "own data", "stored", "share"},
                                 rows, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
