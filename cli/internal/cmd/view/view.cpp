// vorn view: read-only views of a volume as it was at a moment, mounted next
// to the live volume, so a file can be copied back without a full restore.
// Releasing a view closes it and keeps its record for reopening; forget and
// prune remove the records of closed views.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kViewLong =
    "A view mounts a volume as it was at a chosen moment, read-only, next to the\n"
    "live volume, so you can copy a file back without restoring the whole volume.\n"
    "Release a view when you are done; forget removes its record.";

constexpr std::string_view kViewExamples =
    "  vorn view list backups\n"
    "  vorn view open backups 2026-09-20T08:00:00Z --name yesterday\n"
    "  vorn view open backups 2h --name two-hours-ago\n"
    "  vorn view prune backups\n"
    "  vorn view release backups yesterday\n"
    "  vorn view forget backups yesterday";

// The access cell: how the view is reached, if it is.
std::string access(const json& view) {
  if (auto nfs = field(view, "nfs_pseudo"); !nfs.empty()) return "nfs " + nfs;
  if (auto iscsi = field(view, "iscsi_target"); !iscsi.empty()) return "iscsi " + iscsi;
  return "";
}

std::unique_ptr<command::Command> newListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list <volume>";
  c->shortHelp = "List open and closed views";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Get(volPath(t->vol.ID, "/views"));
    if (!reply) return fail(reply.error());

    std::vector<output::Row> rows;
    for (const json& v : objectsIn(*reply, "views")) {
      auto open = v.find("open");
      bool isOpen = open != v.end() && open->is_boolean() && open->get<bool>();
      rows.push_back({field(v, "name"), field(v, "point_in_time"), isOpen ? "open" : "closed", field(v, "share"),
                      access(v)});
    }
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      a.printer->Notice("no views; open one with `vorn view open {} <time> --name <name>`", t->vol.Name);
      return {};
    }
    return a.printer->PrintTable({"name", "point in time", "state", "share", "access"}, rows, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newOpenCmd(app& a) {
  auto name = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "open <volume> <time>";
  c->shortHelp = "Open a read-only view of the volume at <time>";
  c->args = command::exactArgs(2);
  c->flags().addString("name", "", "", "name of the view (required)", name.get());
  c->run = [&a, name](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    if (name->empty()) return fail(usage("--name is required (one word; it becomes the mount name)"));
    if (auto st = checkName("--name", *name); !st) return st;
    if (auto st = checkTimestamp(args[1]); !st) return st;
    auto reply = t->client->Post(volPath(t->vol.ID, "/views"), json{{"timestamp", args[1]}, {"name", *name}});
    if (!reply) return fail(reply.error());
    return textResult(a, *reply);
  };
  return c;
}

// release and forget: one request on one view of the volume.
std::unique_ptr<command::Command> newViewActionCmd(app& a, std::string action, std::string shortHelp) {
  auto c = std::make_unique<command::Command>();
  c->use = action + " <volume> <view>";
  c->shortHelp = std::move(shortHelp);
  c->args = command::exactArgs(2);
  c->run = [&a, action](command::Command&, const command::Args& args) -> sys::Status {
    // The view name becomes a path segment: it is checked before anything else.
    if (auto st = checkName("view name", args[1]); !st) return st;
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Post(volPath(t->vol.ID, fmt::format("/views/{}/{}", seg(args[1]), action)));
    if (!reply) return fail(reply.error());
    return textResult(a, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newPruneCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "prune <volume>";
  c->shortHelp = "Forget every closed view at once";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Post(volPath(t->vol.ID, "/views/prune"));
    if (!reply) return fail(reply.error());
    return textResult(a, *reply);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newViewCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "view";
  c->shortHelp = "Read-only views of a volume at a moment in time";
  c->longHelp = std::string(kViewLong);
  c->example = std::string(kViewExamples);
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newOpenCmd(a); });
  c->addCommand([&a] {
    return newViewActionCmd(a, "release", "Unmount and close a view (its record stays for reopening)");
  });
  c->addCommand([&a] { return newViewActionCmd(a, "forget", "Remove a closed view's record"); });
  c->addCommand([&a] { return newPruneCmd(a); });
  return c;
}

}  // namespace vorn::cmd
