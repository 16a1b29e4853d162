// vorn admin hubs scan: fetch a host's SSH key fingerprint before adding it.
#include <cstdint>
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsScanCmd(app& a) {
  struct Options {
    std::string address;
    std::int64_t port = 22;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "scan";
  c->shortHelp = "Fetch a host's SSH key fingerprint before adding it";
  c->example = "  vorn admin hubs scan --address hub-e.example.com";
  c->flags().addString("address", "", "", "hostname or IP (required)", &o->address);
  c->flags().addInt64("port", "", 22, "SSH port", &o->port);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (o->address.empty()) return sys::fail(usage("--address is required"));
    if (auto st = checkHostAddress(o->address); !st) return st;
    auto reply = (*client)->Post("/v1/admin/hubs/scan", json{{"address", o->address}, {"port", o->port}},
                                 Shape::unread());
    if (!reply) return sys::fail(reply.error());
    return a.printer->PrintKV(kvFromMap(text::objectOf(reply->value_or(json())), {"fingerprint"}), *reply);
  };
  return c;
}

}  // namespace vorn::cmd
