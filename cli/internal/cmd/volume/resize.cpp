// vorn volume grow and shrink: a new size for a volume, in whole GiB.
// Shrinking asks first: the filesystem inside must already fit.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/sizes.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

namespace {

std::unique_ptr<command::Command> newResizeCmd(app& a, const std::string& verb) {
  auto c = std::make_unique<command::Command>();
  c->use = verb + " <volume> <size>";
  c->shortHelp = verb == "grow" ? "Grow a volume" : "Shrink a volume";
  c->example = fmt::format("  vorn volume {} backups {}", verb, verb == "grow" ? "200GiB" : "50GiB");
  c->args = command::exactArgs(2);
  c->run = [&a, verb](command::Command&, const command::Args& args) -> sys::Status {
    // A size that is no whole number of GiB is refused before any request.
    if (auto client = a.api(false); !client) return sys::fail(client.error());
    auto bytes = parseResizeSize(args[1]);
    if (!bytes) return sys::fail(bytes.error());
    auto t = clientAndVolume(a, args[0]);
    if (!t) return sys::fail(t.error());
    if (verb == "shrink")
      if (auto st = a.confirm(fmt::format("Shrink {} to {}? The filesystem inside must already fit.", t->vol.Name,
                                          args[1]));
          !st)
        return st;
    auto reply = t->client->Post(volPath(t->vol.ID, "/" + verb), json{{"size_bytes", *bytes}},
                                 changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) return sys::fail(reply.error());
    return changeResult(a, *reply,
                        fmt::format("{} of {} to {} started; `vorn volume status {}` shows its progress", verb,
                                    t->vol.Name, args[1], t->vol.Name));
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newVolumeGrowCmd(app& a) { return newResizeCmd(a, "grow"); }
std::unique_ptr<command::Command> newVolumeShrinkCmd(app& a) { return newResizeCmd(a, "shrink"); }

}  // namespace vorn::cmd
