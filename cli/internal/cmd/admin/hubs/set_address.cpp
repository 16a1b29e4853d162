// vorn admin hubs set-address: move a hub to a new address (scan first; the
// fingerprint must match).
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/output/printer.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsSetAddressCmd(app& a) {
  auto fingerprint = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "set-address <hub> <address>";
  c->shortHelp = "Move a hub to a new address (scan first; the fingerprint must match)";
  c->longHelp =
      "Move a hub to a new address and re-pin its SSH host key there. With\n"
      "--fingerprint (from \"vorn admin hubs scan\") that key is pinned; without it\n"
      "the new address is scanned and its key shown, to be confirmed at a\n"
      "terminal (--yes does not answer this question).";
  c->example =
      "  vorn admin hubs set-address hub-b 192.0.2.20     # scans, asks, moves\n"
      "  vorn admin hubs set-address hub-b 192.0.2.20 --fingerprint SHA256:...";
  c->args = command::exactArgs(2);
  c->flags().addString("fingerprint", "", "", "expected SSH host key fingerprint at the new address (from scan)",
                       fingerprint.get());
  c->run = [&a, fingerprint](command::Command& self, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    const std::string &hub = args[0], &address = args[1];
    if (auto st = checkHostAddress(address); !st) return st;
    auto id = resolveHub(apiOf(**client), hub);
    if (!id) return sys::fail(id.error());
    auto pinned = pinnedFingerprint(a, **client, self.changed("fingerprint"), *fingerprint, address, 22,
                                    [&](const std::string& key) {
                                      return fmt::format("Move {} to {}, whose SSH key is {}?", hub, address, key);
                                    });
    if (!pinned) return sys::fail(pinned.error());
    auto reply = (*client)->Post(hubPath(*id, "/address"), json{{"address", address}, {"fingerprint", *pinned}},
                                 Shape::change());
    if (!reply) return sys::fail(reply.error());
    return a.printer->Done(*reply, "{} moved to {} and re-pinned", hub, address);
  };
  return c;
}

}  // namespace vorn::cmd
