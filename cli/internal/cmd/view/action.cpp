// vorn view release and forget: one request on a named view of a volume.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// release and forget: one request on one view of the volume.
std::unique_ptr<command::Command> newViewActionCmd(app& a, std::string action, std::string shortHelp) {
  auto c = std::make_unique<command::Command>();
  c->use = action + " <volume> <view>";
  c->shortHelp = std::move(shortHelp);
  c->args = command::exactArgs(2);
  c->run = [&a, action](command::Command&, const command::Args& args) -> sys::Status {
    // The view name becomes a path segment: it is checked before anything else.
    if (auto st = checkName("view name", args[1]); !st) return st;
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Post(volPath(t->vol.ID, fmt::format("/views/{}/{}", seg(args[1]), action)), std::nullopt,
                                 changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) return fail(reply.error());
    return changeResult(a, *reply, fmt::format("{} view {} of {}", action == "release" ? "released" : "forgot",
                                               args[1], t->vol.Name));
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newViewReleaseCmd(app& a) {
  return newViewActionCmd(a, "release", "Unmount and close a view (its record stays for reopening)");
}
std::unique_ptr<command::Command> newViewForgetCmd(app& a) {
  return newViewActionCmd(a, "forget", "Remove a closed view's record");
}

}  // namespace vorn::cmd
