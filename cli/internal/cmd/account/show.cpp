// vorn account show: summarise the account: volumes, data held, what closing
// would do.
#include <memory>
#include <string>

#include <fmt/ranges.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAccountShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show";
  c->shortHelp = "Summarise the account: volumes, data held, what closing would do";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Get("/v1/account", {}, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    return a.printer->PrintKV(kvFromMap(text::objectOf(*reply), {"email", "tenant", "volumes", "bytes"}), *reply);
  };
  return c;
}

}  // namespace vorn::cmd
