// vorn restore: an independent copy of a volume as it was at a moment (a
// recovery volume), made by the service while the source keeps running.
#include "cli/internal/cmd/restore.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

namespace {

constexpr std::string_view kRestoreLong =
    "Create an independent copy of <volume> as it was at <time>. The source volume\n"
    "keeps running. The copy is listed by `vorn recovery list`, where it can be\n"
    "promoted to a full volume or deleted. For a read-only look at a moment\n"
    "instead of a full copy, see `vorn view open`.\n"
    "\n"
    "<time> is an ISO-8601 UTC timestamp (2026-09-20T08:00:00Z) or an offset back\n"
    "from now: 90s, 45m, 6h, 2d.";

constexpr std::string_view kRestoreExamples =
    "  vorn restore backups 2026-09-20T08:00:00Z --as backups-before-upgrade\n"
    "  vorn restore backups 6h --as backups-6h-ago";

}  // namespace

std::unique_ptr<command::Command> newRestoreCmd(app& a) {
  auto as = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "restore <volume> <time>";
  c->shortHelp = "Restore a volume to a point in time, as a new volume";
  c->longHelp = std::string(kRestoreLong);
  c->example = std::string(kRestoreExamples);
  c->args = command::exactArgs(2);
  c->flags().addString("as", "", "", "name for the new recovery volume (required)", as.get());
  c->run = [&a, as](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return sys::fail(t.error());
    if (as->empty()) return sys::fail(usage("--as <name> is required: the name of the new recovery volume"));
    if (auto st = checkName("--as", *as); !st) return st;
    if (auto st = checkTimestamp(args[1]); !st) return st;
    // The time goes as typed: the service reads offsets such as 6h itself.
    auto reply = t->client->Post(volPath(t->vol.ID, "/restore"), json{{"timestamp", args[1]}, {"recovery_name", *as}},
                                 changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) return sys::fail(reply.error());
    return changeResult(a, *reply,
                        fmt::format("restore of {} at {} as {} started; `vorn recovery list {}` shows it", t->vol.Name,
                                    args[1], *as, t->vol.Name));
  };
  return c;
}

}  // namespace vorn::cmd
