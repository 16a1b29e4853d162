// vorn admin hubs promote-status: show the promotion in progress (or the last
// one).
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsPromoteStatusCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "promote-status";
  c->shortHelp = "Show the promotion in progress (or the last one)";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Get("/v1/admin/hubs/promote-status", {}, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    return a.printer->PrintKV(kvFromMap(text::objectOf(reply->value_or(json()))), *reply);
  };
  return c;
}

}  // namespace vorn::cmd
