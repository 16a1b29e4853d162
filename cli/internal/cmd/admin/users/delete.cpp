// vorn admin users delete: delete a user, their tenant and every volume (typed
// email required).
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/users/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminUsersDeleteCmd(app& a) {
  auto email = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "delete <id|email>";
  c->shortHelp = "Delete a user, their tenant and every volume (typed email required)";
  c->example = "  vorn admin users delete ann@example.com --confirm-email ann@example.com";
  c->args = command::exactArgs(1);
  c->flags().addString("confirm-email", "", "", "the user's email, typed back (required)", email.get());
  c->run = [&a, email](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (email->empty()) return sys::fail(usage("--confirm-email is required (the user's email, typed)"));
    auto id = resolveUser(**client, args[0]);
    if (!id) return sys::fail(id.error());
    // The typed address is the confirmation; the service compares it.
    auto reply = (*client)->Do("DELETE", userPath(*id), {}, json{{"confirm_email", *email}}, Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "deleted user {}", args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
