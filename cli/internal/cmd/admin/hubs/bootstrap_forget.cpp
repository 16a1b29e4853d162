// vorn admin hubs bootstrap-forget: forget a failed bootstrap so it can be
// retried.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsBootstrapForgetCmd(app& a) {
  auto address = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "bootstrap-forget";
  c->shortHelp = "Forget a failed bootstrap so it can be retried";
  c->flags().addString("address", "", "", "the host (required)", address.get());
  c->run = [&a, address](command::Command&, const command::Args&) -> sys::Status {
    auto client = bootstrapClient(a, *address);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Delete(bootstrapPath(*address), {}, Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "forgot bootstrap of {}", *address);
  };
  return c;
}

}  // namespace vorn::cmd
