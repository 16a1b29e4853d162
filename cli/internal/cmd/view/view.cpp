// vorn view: read-only views of a volume as it was at a moment, mounted next
// to the live volume, so a file can be copied back without a full restore.
// Releasing a view closes it and keeps its record for reopening; forget and
// prune remove the records of closed views.
#include "cli/internal/cmd/view/view.hpp"

#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newViewListCmd(app& a);
std::unique_ptr<command::Command> newViewOpenCmd(app& a);
std::unique_ptr<command::Command> newViewReleaseCmd(app& a);  // action.cpp
std::unique_ptr<command::Command> newViewForgetCmd(app& a);   // action.cpp
std::unique_ptr<command::Command> newViewPruneCmd(app& a);

namespace {

constexpr std::string_view kViewLong =
    "A view mounts a volume as it was at a chosen moment, read-only, next to the\n"
    "live volume, so you can copy a file back without restoring the whole volume.\n"
    "Release a view when you are done; forget removes its record.";

constexpr std::string_view kViewExamples =
    "  vorn view list backups\n"
    "  vorn view open backups 2026-09-20T08:00:00Z --name yesterday\n"
    "  vorn view open backups 2h --name two-hours-ago\n"
    "  vorn view prune backups\n"
    "  vorn view release backups yesterday\n"
    "  vorn view forget backups yesterday";

}  // namespace

std::unique_ptr<command::Command> newViewCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "view";
  c->shortHelp = "Read-only views of a volume at a moment in time";
  c->longHelp = std::string(kViewLong);
  c->example = std::string(kViewExamples);
  c->addCommand([&a] { return newViewListCmd(a); });
  c->addCommand([&a] { return newViewOpenCmd(a); });
  c->addCommand([&a] { return newViewReleaseCmd(a); });
  c->addCommand([&a] { return newViewForgetCmd(a); });
  c->addCommand([&a] { return newViewPruneCmd(a); });
  return c;
}

}  // namespace vorn::cmd
