// vorn view open: open a read-only view of the volume at <time>.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

// Builds the `view open` command, which posts a time and a name to the volume's views. Its run
// looks up the volume, then checks the name and the time, and sends the request only when all of
// that has passed.
std::unique_ptr<command::Command> newViewOpenCmd(app& a) {
  auto name = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "open <volume> <time>";
  c->shortHelp = "Open a read-only view of the volume at <time>";
  c->args = command::exactArgs(2);
  c->flags().addString("name", "", "", "name of the view (required)", name.get());
  c->run = [&a, name](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return sys::fail(t.error());
    // The flag is not marked as required, so its absence is caught here, after the lookup: an
    // unknown volume is reported before a missing name. `--name ""` ends here too.
    if (name->empty()) return sys::fail(usage("--name is required (one word; it becomes the mount name)"));
    if (auto st = checkName("--name", *name); !st) return st;
    if (auto st = checkTimestamp(args[1]); !st) return st;
    // The time is sent as typed, not converted: `2h` goes out as "timestamp": "2h".
    auto reply = t->client->Post(volPath(t->vol.ID, "/views"), json{{"timestamp", args[1]}, {"name", *name}},
                                 changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) return sys::fail(reply.error());
    return changeResult(a, *reply, fmt::format("view {} of {} at {} asked for; `vorn view list {}` shows it", *name,
                                               t->vol.Name, args[1], t->vol.Name));
  };
  return c;
}

}  // namespace vorn::cmd
