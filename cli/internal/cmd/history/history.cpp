// vorn history: a volume's retention policy, six numbers that say how long
// each tier of its history (per-second down to monthly) is kept. The service
// applies and describes it; these commands print what it answers.
#include <memory>
#include <string>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kHistoryLong =
    "History is the earlier contents of overwritten or deleted blocks, kept in six\n"
    "tiers of decreasing resolution: per-second, per-minute, hourly, daily, weekly\n"
    "and monthly. The policy is six numbers: how long each tier lasts before the\n"
    "next, coarser one takes over.";

constexpr std::string_view kHistoryExamples =
    "  vorn history show backups\n"
    "  vorn history set backups 30,36,14,8,12,3";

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

std::unique_ptr<command::Command> newShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show <volume>";
  c->shortHelp = "Show the retention policy and what it currently holds";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Get(volPath(t->vol.ID, "/history"));
    if (!reply) return fail(reply.error());
    return textResult(a, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newSetCmd(app& a) {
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
    auto reply = t->client->Post(volPath(t->vol.ID, "/history"), json{{"policy", args[1]}});
    if (!reply) return fail(reply.error());
    return textResult(a, *reply);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newHistoryCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "history";
  c->shortHelp = "Show or set a volume's retention policy";
  c->longHelp = std::string(kHistoryLong);
  c->example = std::string(kHistoryExamples);
  c->addCommand([&a] { return newShowCmd(a); });
  c->addCommand([&a] { return newSetCmd(a); });
  return c;
}

}  // namespace vorn::cmd
