// vorn admin hubs bootstrap-status: show a bootstrap build's progress.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsBootstrapStatusCmd(app& a) {
  auto address = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "bootstrap-status";
  c->shortHelp = "Show a bootstrap build's progress";
  c->flags().addString("address", "", "", "the host being bootstrapped (required)", address.get());
  c->run = [&a, address](command::Command&, const command::Args&) -> sys::Status {
    auto client = bootstrapClient(a, *address);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Get(bootstrapPath(*address), {}, Shape::unread());
    if (!reply) return sys::fail(reply.error());
    const json r = text::objectOf(reply->value_or(json()));
    if (auto st = a.printer->PrintKV(kvFromMap(r, {"state", "step", "total", "phase"}), *reply); !st) return st;
    const std::string state = field(r, "state");
    if (state == "ok")
      a.printer->Notice("built. {}", registeredNote(r, *address));
    else if (state == "none")
      a.printer->Notice("no build known for {}; start with `vorn admin hubs bootstrap --address {}`", *address,
                        *address);
    else if (state == "failed")
      a.printer->Notice(
          "the log above says why; fix it and run `vorn admin hubs bootstrap --address {} --start` again (the key "
          "stays until the build succeeds), or `bootstrap-forget` to start over",
          *address);
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
