// vorn volume deleted: volumes whose data the service still keeps after a
// delete. They are addressed by id: list shows them, restore brings one back
// as it was, purge destroys its data (or, with the hub gone, its records).
#include <memory>
#include <optional>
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

std::string deletedPath(std::string_view id, std::string_view suffix) {
  return fmt::format("/v1/volumes/deleted/{}{}", seg(id), suffix);
}

// The type column: "-" when the type was never recorded.
std::string deletedTypeLabel(const json& d) {
  std::string t = field(d, "presentation_type");
  if (t.empty()) return "-";
  return field(d, "encryption") == "customer" ? t + ", encrypted" : t;
}

std::unique_ptr<command::Command> newListCmd(app& a) {
  auto withUsage = std::make_shared<bool>(false);
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List deleted volumes whose data is still kept";
  c->flags().addBool("usage", "", false, "also measure the bytes each one still holds (slower)", withUsage.get());
  c->run = [&a, withUsage](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    api::Query query;
    if (*withUsage) query.emplace_back("usage", "1");
    auto reply = (*client)->Get("/v1/volumes/deleted/list", query);
    if (!reply) return fail(reply.error());

    std::vector<output::Row> rows;
    for (const json& d : objectsIn(*reply, "deleted_volumes"))
      rows.push_back({field(d, "name"), output::Bytes(d.value("size_bytes", json())), deletedTypeLabel(d),
                      field(d, "deleted_at"), field(d, "id")});
    const std::vector<std::string> headers = {"name", "size", "type", "deleted", "id"};
    if (rows.empty()) {
      a.printer->Notice("no deleted volumes");
      if (a.printer->Format == output::Format::Table) return {};
    }
    return a.printer->PrintTable(headers, rows, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newRestoreCmd(app& a) {
  auto type = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "restore <id>";
  c->shortHelp = "Bring a deleted volume back as it was";
  c->longHelp =
      "Bring a deleted volume back as it was.\n"
      "\n"
      "--type is only for a volume found in your storage without a record of its\n"
      "type (listed as smb): it says what the volume really was. Every other volume\n"
      "comes back as it was.";
  c->example = "  vorn volume deleted restore 12\n  vorn volume deleted restore 12 --type nfs";
  c->args = command::exactArgs(1);
  c->flags().addString("type", "", "",
                       "restore as smb, nfs or iscsi (only for a volume whose type was not recorded)", type.get());
  c->run = [&a, type](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = checkID("vorn volume deleted restore", args[0]); !st) return st;
    std::optional<json> body;
    if (!type->empty()) {
      auto t = checkRestoreType(*type);
      if (!t) return fail(t.error());
      body = json{{"presentation_type", *t}};
    }
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Post(deletedPath(args[0], "/restore"), body);
    if (!reply) return fail(reply.error());
    std::string name = field(text::objectOf(reply->value_or(json())), "name");
    if (auto st = a.printer->Done(*reply, "restored volume {}", name); !st) return st;
    a.printer->Notice(
        "Next: `vorn appliance deploy {} --rebuild` and run the printed command. The delete revoked its appliance's "
        "identity, so an appliance started from its old state cannot connect; the state volume and the key file can "
        "stay.",
        name);
    return {};
  };
  return c;
}

std::unique_ptr<command::Command> newPurgeCmd(app& a) {
  auto recordsOnly = std::make_shared<bool>(false);
  auto c = std::make_unique<command::Command>();
  c->use = "purge <id>";
  c->shortHelp = "Destroy a deleted volume's data for good";
  c->example =
      "  vorn volume deleted purge 12 --yes\n"
      "  vorn volume deleted purge 12 --records-only   # the hub is gone; drop the records";
  c->args = command::exactArgs(1);
  c->flags().addBool("records-only", "", false, "only remove the records (refused while a hub is registered)",
                     recordsOnly.get());
  c->run = [&a, recordsOnly](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = checkID("vorn volume deleted purge", args[0]); !st) return st;
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (auto st = a.confirm(fmt::format(
            "Purge deleted volume {}? Every restore point is destroyed; this cannot be undone.", args[0]));
        !st)
      return st;
    auto reply = (*client)->Delete(deletedPath(args[0], *recordsOnly ? "/data/records-only" : "/data"));
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "purged {}", args[0]);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newVolumeDeletedCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "deleted";
  c->shortHelp = "Deleted volumes: list, restore, purge";
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newRestoreCmd(a); });
  c->addCommand([&a] { return newPurgeCmd(a); });
  return c;
}

}  // namespace vorn::cmd
