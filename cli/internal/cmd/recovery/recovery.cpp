// vorn recovery: the recovery volumes that `vorn restore` makes: list them,
// turn one into an ordinary volume, or delete one.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

std::string recoveryPath(std::string_view id) { return "/v1/recoveries/" + seg(id); }

// The own-data cell: "all" while the recovery holds all of its data itself.
std::string ownData(const json& rec) {
  auto it = rec.find("hydration_pct");
  if (it == rec.end() || it->is_null()) return "all";
  return output::Str(*it) + "%";
}

std::unique_ptr<command::Command> newListCmd(app& a) {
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
    auto reply = (*client)->Get(path, query);
    if (!reply) return fail(reply.error());

    std::vector<output::Row> rows;
    for (const json& r : objectsIn(*reply, "recoveries"))
      rows.push_back({field(r, "id"), field(r, "name"), field(r, "recovery_of_volume_id"), field(r, "rewind_to"),
                      field(r, "state"), ownData(r), output::Bytes(r.value("stored_bytes", json())),
                      field(r, "share")});
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      a.printer->Notice("no recovery volumes");
      return {};
    }
    return a.printer->PrintTable({"id", "name", "from volume", "point in time", "state", "own data", "stored", "share"},
                                 rows, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newPromoteCmd(app& a) {
  auto name = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "promote <id>";
  c->shortHelp = "Turn a recovery volume into an ordinary volume";
  c->example = "  vorn recovery promote 4 --name backups-restored";
  c->args = command::exactArgs(1);
  c->flags().addString("name", "", "", "name of the resulting volume (required)", name.get());
  c->run = [&a, name](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (name->empty()) return fail(usage("--name is required"));
    if (auto st = checkPromoteName(*name); !st) return st;
    if (auto st = checkID("vorn recovery promote", args[0]); !st) return st;
    auto reply = (*client)->Post(recoveryPath(args[0]) + "/promote", json{{"new_name", *name}});
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "promoted recovery {} to volume {}", args[0], field(text::objectOf(reply->value_or(json())), "name"));
  };
  return c;
}

std::unique_ptr<command::Command> newDeleteCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "delete <id>";
  c->shortHelp = "Delete a recovery volume";
  c->example = "  vorn recovery delete 4 --yes";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (auto st = checkID("vorn recovery delete", args[0]); !st) return st;
    if (auto st = a.confirm(fmt::format("Delete recovery volume {}?", args[0])); !st) return st;
    auto reply = (*client)->Delete(recoveryPath(args[0]));
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "deleted recovery {}", args[0]);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newRecoveryCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "recovery";
  c->aliases = {"recoveries"};
  c->shortHelp = "Recovery volumes made by `vorn restore`: list, promote, delete";
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newPromoteCmd(a); });
  c->addCommand([&a] { return newDeleteCmd(a); });
  return c;
}

}  // namespace vorn::cmd
