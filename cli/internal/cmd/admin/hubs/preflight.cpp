// vorn admin hubs preflight: check a host before building it (network,
// packages, ports).
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsPreflightCmd(app& a) {
  struct Options {
    std::string address;
    bool rebuild = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "preflight";
  c->shortHelp = "Check a host before building it (network, packages, ports)";
  c->example = "  vorn admin hubs preflight --address hub-e.example.com";
  c->flags().addString("address", "", "", "hostname or IP (required)", &o->address);
  c->flags().addBool("rebuild", "", false, "preflight for a rebuild", &o->rebuild);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (o->address.empty()) return sys::fail(usage("--address is required"));
    if (auto st = checkHostAddress(o->address); !st) return st;
    auto reply = (*client)->Post("/v1/admin/hubs/preflight", json{{"address", o->address}, {"rebuild", o->rebuild}},
                                 Shape::textReply());
    if (!reply) return sys::fail(reply.error());
    return textResult(a, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
