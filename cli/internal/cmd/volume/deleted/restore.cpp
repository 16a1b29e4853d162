// vorn volume deleted restore: bring a deleted volume back as it was.
#include <memory>
#include <optional>
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volume/deleted/common.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newVolumeDeletedRestoreCmd(app& a) {
  auto type = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "restore <id>";
  c->shortHelp = "Bring a deleted volume back as it was";
  c->longHelp =
      "Bring a deleted volume back as it was.\n"
      "\n"
      "--type is only for a volume found in your storage without a record of its\n"
      "type (listed as smb): it says what the volume really was. Every other volume\n"
      "comes back as it was.";
  c->example = "  vorn volume deleted restore 12\n  vorn volume deleted restore 12 --type nfs";
  c->args = command::exactArgs(1);
  c->flags().addString("type", "", "",
                       "restore as smb, nfs or iscsi (only for a volume whose type was not recorded)", type.get());
  c->run = [&a, type](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = checkID("vorn volume deleted restore", args[0]); !st) return st;
    std::optional<json> body;
    if (!type->empty()) {
      auto t = checkRestoreType(*type);
      if (!t) return sys::fail(t.error());
      body = json{{"presentation_type", *t}};
    }
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Post(deletedPath(args[0], "/restore"), body, Shape::change());
    if (!reply) return sys::fail(reply.error());
    // Named by the answer, else by the id it was asked by.
    std::string name = fieldOr(text::objectOf(*reply), "name", args[0]);
    if (auto st = a.printer->Done(*reply, "restored volume {}", name); !st) return st;
    a.printer->Notice(
        "Next: `vorn appliance deploy {} --rebuild` and run the printed command. The delete revoked its appliance's "
        "identity, so an appliance started from its old state cannot connect; the state volume and the key file can "
        "stay.",
        name);
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
