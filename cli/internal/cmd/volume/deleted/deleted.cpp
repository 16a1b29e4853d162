// vorn volume deleted: volumes whose data the service still keeps after a
// delete. They are addressed by id: list shows them, restore brings one back
// as it was, purge destroys its data (or, with the hub gone, its records).
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newVolumeDeletedListCmd(app& a);
std::unique_ptr<command::Command> newVolumeDeletedRestoreCmd(app& a);
std::unique_ptr<command::Command> newVolumeDeletedPurgeCmd(app& a);

std::unique_ptr<command::Command> newVolumeDeletedCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "deleted";
  c->shortHelp = "Deleted volumes: list, restore, purge";
  c->addCommand([&a] { return newVolumeDeletedListCmd(a); });
  c->addCommand([&a] { return newVolumeDeletedRestoreCmd(a); });
  c->addCommand([&a] { return newVolumeDeletedPurgeCmd(a); });
  return c;
}

}  // namespace vorn::cmd
