// vorn restore-points: the moments a volume can still be restored to or
// opened as a view, newest first, as the service describes them.
#include "cli/internal/cmd/restore_points/restore_points.hpp"

#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newRestorePointsListCmd(app& a);

std::unique_ptr<command::Command> newRestorePointsCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "restore-points";
  c->aliases = {"rp", "recovery-points"};
  c->shortHelp = "List the points in time a volume can be restored to";
  c->addCommand([&a] { return newRestorePointsListCmd(a); });
  return c;
}

}  // namespace vorn::cmd
