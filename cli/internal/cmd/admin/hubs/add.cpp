// vorn admin hubs add: register a hub host (scan first; the fingerprint must
// match).
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsAddCmd(app& a) {
  struct Options {
    std::string name, address, fingerprint;
    std::int64_t port = 22;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "add";
  c->shortHelp = "Register a hub host (scan first; the fingerprint must match)";
  c->longHelp =
      "Register a hub host, pinning its SSH host key: the key is the hub's only\n"
      "proof of identity. With --fingerprint (from \"vorn admin hubs scan\") that\n"
      "key is pinned; without it the host is scanned and its key shown, to be\n"
      "confirmed at a terminal (--yes does not answer this question).";
  c->example =
      "  vorn admin hubs add --name hub-e --address hub-e.example.com --fingerprint SHA256:...\n"
      "  vorn admin hubs add --name hub-e --address hub-e.example.com    # scans and asks";
  auto& f = c->flags();
  f.addString("name", "", "", "short name, e.g. hub-e (required)", &o->name);
  f.addString("address", "", "", "hostname or IP (required)", &o->address);
  f.addInt64("port", "", 22, "SSH port", &o->port);
  f.addString("fingerprint", "", "", "expected SSH host key fingerprint (from scan)", &o->fingerprint);
  c->run = [&a, o](command::Command& self, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (o->name.empty() || o->address.empty()) return sys::fail(usage("--name and --address are required"));
    if (auto st = checkHostAddress(o->address); !st) return st;
    auto fingerprint = pinnedFingerprint(a, **client, self.changed("fingerprint"), o->fingerprint, o->address,
                                         o->port, [&](const std::string& key) {
                                           return fmt::format("Trust {} with SSH key {}?", o->address, key);
                                         });
    if (!fingerprint) return sys::fail(fingerprint.error());
    auto reply = (*client)->Post(
        "/v1/admin/hubs",
        json{{"name", o->name}, {"address", o->address}, {"port", o->port}, {"fingerprint", *fingerprint}},
        Shape::change());
    if (!reply) return sys::fail(reply.error());
    const json r = text::objectOf(reply->value_or(json()));
    const std::string id = field(r, "id").empty() ? "" : " (id " + field(r, "id") + ")";
    if (field(r, "role") == "primary")
      return a.printer->Done(*reply,
                             "added hub {}{} as the primary. If {} is not built yet: `vorn admin hubs bootstrap "
                             "--address {}`; if it is: `vorn admin hubs poll {}`",
                             o->name, id, o->address, o->address, o->name);
    return a.printer->Done(*reply,
                           "added hub {}{}. If {} has not run the block from `vorn admin hubs onboard-key "
                           "--address {}` yet, do that first (the primary cannot log in without it). Then: `vorn admin "
                           "hubs build {}`",
                           o->name, id, o->address, o->address, o->name);
  };
  return c;
}

}  // namespace vorn::cmd
