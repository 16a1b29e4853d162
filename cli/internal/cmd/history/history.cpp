// vorn history: a volume's retention policy, six numbers that say how long
// each tier of its history (per-second down to monthly) is kept. The service
// applies and describes it; these commands print what it answers.
#include "cli/internal/cmd/history/history.hpp"

#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newHistoryShowCmd(app& a);
std::unique_ptr<command::Command> newHistorySetCmd(app& a);

namespace {

constexpr std::string_view kHistoryLong =
    "History is the earlier contents of overwritten or deleted blocks, kept in six\n"
    "tiers of decreasing resolution: per-second, per-minute, hourly, daily, weekly\n"
    "and monthly. The policy is six numbers: how long each tier lasts before the\n"
    "next, coarser one takes over.";

constexpr std::string_view kHistoryExamples =
    "  vorn history show backups\n"
    "  vorn history set backups 30,36,14,8,12,3";

}  // namespace

std::unique_ptr<command::Command> newHistoryCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "history";
  c->shortHelp = "Show or set a volume's retention policy";
  c->longHelp = std::string(kHistoryLong);
  c->example = std::string(kHistoryExamples);
  c->addCommand([&a] { return newHistoryShowCmd(a); });
  c->addCommand([&a] { return newHistorySetCmd(a); });
  return c;
}

}  // namespace vorn::cmd
