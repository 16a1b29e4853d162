// vorn restore-points list: list restore points.
#include <memory>
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kListLong =
    "Every write to a volume stays in its history under the volume's retention\n"
    "policy (see `vorn history show`). This lists the moments you can restore to\n"
    "or open a view of, newest first.";

constexpr std::string_view kListExamples =
    "  vorn restore-points list backups\n"
    "  vorn restore-points list backups --since 7d\n"
    "  vorn restore-points list backups -o json";

}  // namespace

std::unique_ptr<command::Command> newRestorePointsListCmd(app& a) {
  auto since = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "list <volume>";
  c->shortHelp = "List restore points";
  c->longHelp = std::string(kListLong);
  c->example = std::string(kListExamples);
  c->args = command::exactArgs(1);
  c->flags().addString("since", "", "24h", "how far back to look: 90m, 24h, 7d", since.get());
  c->run = [&a, since](command::Command&, const command::Args& args) -> sys::Status {
    if (auto client = a.api(false); !client) return fail(client.error());
    if (auto st = checkSince(*since); !st) return st;
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Get(volPath(t->vol.ID, "/recovery-points"), {{"since", *since}}, Shape::textReply());
    if (!reply) return fail(reply.error());
    return textResult(a, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
