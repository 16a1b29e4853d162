// vorn view prune: forget every closed view at once.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

// Builds the `view prune` command, which resolves the volume and sends one request for all its
// views. Nothing is listed first and no confirmation is asked for here.
std::unique_ptr<command::Command> newViewPruneCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "prune <volume>";
  c->shortHelp = "Forget every closed view at once";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return sys::fail(t.error());
    // The request has no body and names no view, so which views go is decided by the service.
    auto reply = t->client->Post(volPath(t->vol.ID, "/views/prune"), std::nullopt, changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) return sys::fail(reply.error());
    return changeResult(a, *reply, fmt::format("pruned the views of {}", t->vol.Name));
  };
  return c;
}

}  // namespace vorn::cmd
