// vorn admin hubs build: build (or rebuild) a hub from the primary.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsBuildCmd(app& a) {
  struct Options {
    bool rebuild = false, force = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "build <hub>";
  c->shortHelp = "Build (or rebuild) a hub from the primary";
  c->longHelp =
      "Build a hub from the primary. The primary first preflights the machine (can\n"
      "it log in with its onboarding key, sudo, DNS, UDP 51820, disk) and refuses to\n"
      "start on a FAIL, naming it; a machine that has not run the block from\n"
      "\"onboard-key\" is the usual one. Then it installs the hub, detached:\n"
      "\"build-status\" follows it.";
  c->example =
      "  vorn admin hubs build hub-e\n"
      "  vorn admin hubs build hub-e --rebuild    # the machine ran Vorn before\n"
      "  vorn admin hubs build hub-e --force      # skip the primary's preflight";
  c->args = command::exactArgs(1);
  c->flags().addBool("rebuild", "", false, "rebuild a hub that was built before", &o->rebuild);
  c->flags().addBool("force", "", false, "skip the primary's preflight", &o->force);
  c->run = [&a, o](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto id = resolveHub(apiOf(**client), args[0]);
    if (!id) return sys::fail(id.error());
    auto reply = (*client)->Post(hubPath(*id, "/build"), json{{"rebuild", o->rebuild}, {"force", o->force}},
                                 Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply,
                           "build of {} started from the primary; follow with `vorn admin hubs build-status {}`",
                           args[0], args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
