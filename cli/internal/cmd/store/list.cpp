// vorn store list: list registered stores.
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// Fetches the registered stores and prints one row for each, with the cells taken by field name
// from the reply. The reply itself goes to the printer along with the rows.
std::unique_ptr<command::Command> newStoreListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List registered stores";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Get("/v1/stores", {}, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& s : listOf(*reply))
      rows.push_back({field(s, "id"), field(s, "name"), field(s, "provider"), field(s, "bucket"), field(s, "state"),
                      field(s, "volumes")});
    // Only the table form swaps an empty list for a hint; the other formats still reach
    // PrintTable, with no rows and the reply.
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      return a.printer->Empty("no stores registered; see `vorn store add --help`");
    }
    return a.printer->PrintTable({"id", "name", "provider", "bucket", "state", "volumes"}, rows, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
