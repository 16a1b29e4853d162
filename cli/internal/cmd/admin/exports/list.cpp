// vorn admin exports list: list export jobs, newest first.
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminExportsListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List export jobs, newest first";
  c->example = "  vorn admin exports list\n  vorn admin exports list -o json";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Get("/v1/admin/exports", {}, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& j : objectsIn(*reply, "exports"))
      rows.push_back({field(j, "id"), field(j, "tenant"), field(j, "volume"), field(j, "state"), field(j, "scheme"),
                      field(j, "delivery"), field(j, "hub"), output::Bytes(j.value("bytes", json())),
                      field(j, "email"), field(j, "expires_at"), field(j, "link")});
    return a.printer->PrintTable(
        {"id", "tenant", "volume", "state", "scheme", "delivery", "hub", "size", "email", "expires", "link"}, rows,
        *reply);
  };
  return c;
}

}  // namespace vorn::cmd
