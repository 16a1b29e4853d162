// vorn appliance cleanup: print the steps that clear leftover appliances after
// a volume or account was deleted.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/appliance/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kCleanupLong =
    "Print the steps that clear leftover appliances. Nothing on the service side\n"
    "can touch your computer: after a volume is deleted or the account closed, the\n"
    "container, its state and (on Linux) the VM stay behind.\n"
    "\n"
    "Without --names it takes every deleted volume of the signed-in account. With\n"
    "--names it works without signing in, for a closed account.";

}  // namespace

std::unique_ptr<command::Command> newApplianceCleanupCmd(app& a, std::shared_ptr<std::string> os) {
  auto names = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "cleanup";
  c->shortHelp = "Print the steps that clear leftover appliances after a volume or account was deleted";
  c->longHelp = std::string(kCleanupLong);
  c->example =
      "  vorn appliance cleanup\n"
      "  vorn appliance cleanup --names backups,shares";
  c->flags().addString("os", "", "", "linux, macos or windows (default: this computer)", os.get());
  c->flags().addString("names", "", "", "comma-separated volume names the appliances served", names.get());
  c->run = [&a, os, names](command::Command&, const command::Args&) -> sys::Status {
    auto chosen = hostOS(*os);
    if (!chosen) return fail(chosen.error());
    if (auto st = checkCleanupNames(*names); !st) return st;
    auto client = a.api(true);
    if (!client) return fail(client.error());

    std::string list = *names;
    if (text::trimSpace(*names).empty()) {
      if ((*client)->Token().empty())
        return fail(usage("--names <volume,...> is required when not logged in (the names the appliances served)"));
      // A list that cannot be fetched is no empty list: the command ends
      // with why, and --names is the way on without it.
      auto fetched = listDeletedVolumes(apiOf(**client));
      if (!fetched)
        return fail(fetched.error().wrap("the account's deleted volumes could not be listed (--names <volume,...> "
                                         "names the appliances without it)"));
      const std::vector<json>& deleted = *fetched;
      list.clear();
      // Each name goes into one comma-separated value: a name that could not
      // travel there as itself (a comma would make it two) stops the command.
      for (const json& d : deleted) {
        const std::string name = field(d, "name");
        if (!isCleanupName(name))
          return fail(fmt::format("the service lists a deleted volume named {}, which cannot be sent as one name; "
                                  "nothing was sent: pass --names with the volumes you mean",
                                  text::quote(name)));
        list += (list.empty() ? "" : ",") + name;
      }
      if (deleted.empty()) {
        a.printer->Notice(
            "no deleted volumes on this account; pass --names <volume,...> for appliances of volumes that are gone "
            "for good");
        return {};
      }
      a.printer->Notice("# for your deleted volumes: {}", list);
    }
    api::Query query = {{"os", *chosen}};
    if (!list.empty()) query.emplace_back("names", list);
    auto reply = (*client)->Get("/v1/cleanup", query, Shape::lenient());
    if (!reply) return fail(reply.error());
    return printSteps(a, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
