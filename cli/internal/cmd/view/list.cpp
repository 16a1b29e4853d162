// vorn view list: list open and closed views.
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// The access cell: how the view is reached, if it is.
std::string access(const json& view) {
  // NFS wins when a view carries both members; for example, nfs_pseudo "/a" gives "nfs /a"
  // whatever iscsi_target holds. Empty text counts as absent.
  if (auto nfs = field(view, "nfs_pseudo"); !nfs.empty()) return "nfs " + nfs;
  if (auto iscsi = field(view, "iscsi_target"); !iscsi.empty()) return "iscsi " + iscsi;
  return "";
}

}  // namespace

// Its run finds the volume, reads its views and makes one row from each, passing the raw answer to
// the printer beside the rows.
std::unique_ptr<command::Command> newViewListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list <volume>";
  c->shortHelp = "List open and closed views";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Get(volPath(t->vol.ID, "/views"), {}, Shape::lenient());
    if (!reply) return fail(reply.error());

    std::vector<output::Row> rows;
    for (const json& v : objectsIn(*reply, "views")) {
      auto open = v.find("open");
      // A view whose open member is missing or not a boolean counts as closed. The type is tested
      // first because get<bool>() throws on another type.
      bool isOpen = open != v.end() && open->is_boolean() && open->get<bool>();
      rows.push_back({field(v, "name"), field(v, "point_in_time"), isOpen ? "open" : "closed", field(v, "share"),
                      access(v)});
    }
    // The hint is for table output only; other formats go on to PrintTable with no rows and the
    // service's answer.
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      return a.printer->Empty("no views; open one with `vorn view open {} <time> --name <name>`", t->vol.Name);
    }
    // The cells pushed above must stay in the order of these headers.
    return a.printer->PrintTable({"name", "point in time", "state", "share", "access"}, rows, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
