// vorn admin users show: show a user and what their account holds.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/users/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminUsersShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show <id|email>";
  c->shortHelp = "Show a user and what their account holds";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto id = resolveUser(**client, args[0]);
    if (!id) return sys::fail(id.error());
    auto reply = (*client)->Get(userPath(*id), {}, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    return a.printer->PrintKV(
        kvFromMap(text::objectOf(*reply), {"id", "email", "tenant_name", "approved_at", "rejected_at", "volumes"}), *reply);
  };
  return c;
}

}  // namespace vorn::cmd
