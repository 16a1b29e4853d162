// vorn appliance flush: ask the appliance to push every buffered write to the
// hub now.
#include <memory>
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newApplianceFlushCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "flush <volume>";
  c->shortHelp = "Ask the appliance to push every buffered write to the hub now";
  c->example = "  vorn appliance flush backups";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return sys::fail(t.error());
    auto reply = t->client->Post(volPath(t->vol.ID, "/flush"), std::nullopt, changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) return sys::fail(reply.error());
    return a.printer->PrintKV(kvFromMap(text::objectOf(reply->value_or(json())), {"STARTED", "REASON"}), *reply);
  };
  return c;
}

}  // namespace vorn::cmd
