// vorn admin hubs build-status: show a running or finished build.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsBuildStatusCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "build-status <hub>";
  c->shortHelp = "Show a running or finished build";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto id = resolveHub(apiOf(**client), args[0]);
    if (!id) return sys::fail(id.error());
    auto reply = (*client)->Get(hubPath(*id, "/build"), {}, Shape::unread());
    if (!reply) return sys::fail(reply.error());
    const json r = text::objectOf(reply->value_or(json()));
    if (auto st = a.printer->PrintKV(kvFromMap(r, {"state", "step", "total", "phase"}), *reply); !st) return st;
    const std::string state = field(r, "state");
    const std::string& hub = args[0];
    if (state == "ok")
      a.printer->Notice("built and enabled; `vorn admin hubs list` shows its lag");
    else if (state == "none")
      a.printer->Notice("no build known for {}; `vorn admin hubs build {}` starts one", hub, hub);
    else if (state == "failed")
      a.printer->Notice(
          "the log above says why. Cannot log in: run the block from `vorn admin hubs onboard-key` on the machine; "
          "already runs a hub: `vorn admin hubs build {} --rebuild`; then build again",
          hub);
    else if (state == "running")
      a.printer->Notice("still building; run this again");
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
