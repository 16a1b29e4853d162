// vorn admin users approve and reject: the operator's decision on a
// registration.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/users/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// approve and reject: one request on the user, no question.
std::unique_ptr<command::Command> newDecisionCmd(app& a, std::string action, std::string past, std::string shortHelp) {
  auto c = std::make_unique<command::Command>();
  c->use = action + " <id|email>";
  c->shortHelp = std::move(shortHelp);
  c->example = fmt::format("  vorn admin users {} ann@example.com", action);
  c->args = command::exactArgs(1);
  c->run = [&a, action, past](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto id = resolveUser(**client, args[0]);
    if (!id) return fail(id.error());
    auto reply = (*client)->Post(userPath(*id, "/" + action), std::nullopt,
                                 Shape::change());
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "{} {}", past, args[0]);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newAdminUsersApproveCmd(app& a) {
  return newDecisionCmd(a, "approve", "approved", "Approve a pending registration (sends the welcome mail)");
}
std::unique_ptr<command::Command> newAdminUsersRejectCmd(app& a) {
  return newDecisionCmd(a, "reject", "rejected", "Reject a registration (silent; frees the IP slot)");
}

}  // namespace vorn::cmd
