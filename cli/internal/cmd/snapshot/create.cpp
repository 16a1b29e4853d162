// vorn snapshot create: mark now as a named snapshot.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kCreateLong =
    "Mark now as a snapshot: a restore point exempt from the retention budget,\n"
    "kept until you remove it. Take one before an upgrade or a risky change. The\n"
    "label is one word.";

}  // namespace

std::unique_ptr<command::Command> newSnapshotCreateCmd(app& a) {
  // The flag parser writes through the raw pointer given to addString, and the run closure holds a
  // share of the string, so it lives as long as the closure does.
  auto label = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "create <volume>";
  c->shortHelp = "Mark now as a named snapshot";
  c->longHelp = std::string(kCreateLong);
  c->args = command::exactArgs(1);
  c->flags().addString("label", "", "", "label: letters, digits, space, . _ and -, up to 128 characters", label.get());
  c->run = [&a, label](command::Command&, const command::Args& args) -> sys::Status {
    // Only the error matters here: a client that cannot be had is reported before a bad label.
    // clientAndVolume below supplies the client that is used.
    if (auto client = a.api(false); !client) return fail(client.error());
    // Checked before the volume is looked up, so a refused label sends no snapshot request.
    if (auto st = checkLabel(*label); !st) return st;
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    // The path uses the resolved ID, not the text the user typed.
    auto reply = t->client->Post(volPath(t->vol.ID, "/snapshots"), json{{"label", *label}},
                                 changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) return fail(reply.error());
    return changeResult(a, *reply, fmt::format("snapshot {} of {} asked for", *label, t->vol.Name));
  };
  return c;
}

}  // namespace vorn::cmd
