// vorn admin tenants list: list tenants.
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminTenantsListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List tenants";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Get("/v1/admin/tenants", {}, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& t : objectsIn(*reply, "tenants"))
      rows.push_back({field(t, "id"), field(t, "name"), field(t, "bucket_slug"),
                      output::Bytes(t.value("purchased_capacity_bytes", json())),
                      output::Bytes(t.value("used_bytes", json())), field(t, "volumes"), field(t, "users")});
    return a.printer->PrintTable({"id", "name", "slug", "capacity", "used", "volumes", "users"}, rows, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
