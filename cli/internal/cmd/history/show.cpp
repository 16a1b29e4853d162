// vorn history show: show the retention policy and what it currently holds.
#include <memory>
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newHistoryShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show <volume>";
  c->shortHelp = "Show the retention policy and what it currently holds";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return sys::fail(t.error());
    auto reply = t->client->Get(volPath(t->vol.ID, "/history"), {}, Shape::textReply());
    if (!reply) return sys::fail(reply.error());
    return textResult(a, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
