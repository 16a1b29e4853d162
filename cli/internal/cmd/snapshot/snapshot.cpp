// vorn snapshot: marks the present moment of a volume as a named restore
// point that retention never thins out.
#include "cli/internal/cmd/snapshot/snapshot.hpp"

#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newSnapshotCreateCmd(app& a);

std::unique_ptr<command::Command> newSnapshotCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "snapshot";
  c->shortHelp = "Mark a named moment that retention never thins out";
  c->example = "  vorn snapshot create backups --label before-upgrade";
  c->addCommand([&a] { return newSnapshotCreateCmd(a); });
  return c;
}

}  // namespace vorn::cmd
