// vorn history set: set the retention policy.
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

constexpr std::string_view kSetLong =
    "Set the retention policy: six comma-separated numbers, in this order.\n"
    "\n"
    "  position  tier        unit     example\n"
    "  1         per-second  minutes  30\n"
    "  2         per-minute  hours    36\n"
    "  3         hourly      days     14\n"
    "  4         daily       weeks    8\n"
    "  5         weekly      months   12\n"
    "  6         monthly     years    3\n"
    "\n"
    "So 30,36,14,8,12,3 keeps per-second history for 30 minutes, per-minute for\n"
    "36 hours, hourly for 14 days, daily for 8 weeks, weekly for 12 months and\n"
    "monthly for 3 years.";

}  // namespace

std::unique_ptr<command::Command> newHistorySetCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "set <volume> <policy>";
  c->shortHelp = "Set the retention policy";
  c->longHelp = std::string(kSetLong);
  c->args = command::exactArgs(2);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    if (auto client = a.api(false); !client) return fail(client.error());
    if (auto st = checkPolicy(args[1]); !st) return st;
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Post(volPath(t->vol.ID, "/history"), json{{"policy", args[1]}},
                                 changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) return fail(reply.error());
    return changeResult(a, *reply, fmt::format("history policy of {} set to {}", t->vol.Name, args[1]));
  };
  return c;
}

}  // namespace vorn::cmd
