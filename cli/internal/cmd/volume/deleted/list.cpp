// vorn volume deleted list: list deleted volumes whose data is still kept.
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// The type column: "-" when the type was never recorded.
std::string deletedTypeLabel(const json& d) {
  std::string t = field(d, "presentation_type");
  if (t.empty()) return "-";
  return field(d, "encryption") == "customer" ? t + ", encrypted" : t;
}

}  // namespace

std::unique_ptr<command::Command> newVolumeDeletedListCmd(app& a) {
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
    auto reply = (*client)->Get("/v1/volumes/deleted/list", query, Shape::lenient());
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

}  // namespace vorn::cmd
