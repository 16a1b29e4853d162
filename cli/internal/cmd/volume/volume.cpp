// vorn volume: a volume is a block device kept by the service, with every
// overwritten block kept as history, and presented on a computer by an
// appliance. list, show, create and delete talk to the control plane;
// delete then asks the local agent to take the volume's appliance off this
// computer.
#include "cli/internal/cmd/volume/volume.hpp"

#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volume/status.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file (status in status.hpp); one line
// each in newVolumeCmd attaches them.
std::unique_ptr<command::Command> newVolumeRediscoverCmd(app& a);
std::unique_ptr<command::Command> newVolumeListCmd(app& a);
std::unique_ptr<command::Command> newVolumeShowCmd(app& a);
std::unique_ptr<command::Command> newVolumeCreateCmd(app& a);
std::unique_ptr<command::Command> newVolumeDeleteCmd(app& a);
std::unique_ptr<command::Command> newVolumeGrowCmd(app& a);
std::unique_ptr<command::Command> newVolumeShrinkCmd(app& a);
std::unique_ptr<command::Command> newVolumeDeletedCmd(app& a);
std::unique_ptr<command::Command> newVolumeExportCmd(app& a);
std::unique_ptr<command::Command> newVolumeIscsiCmd(app& a);
std::unique_ptr<command::Command> newVolumeCompressionCmd(app& a);
std::unique_ptr<command::Command> newVolumeWritebackCmd(app& a);
std::unique_ptr<command::Command> newVolumeReclaimCmd(app& a);

namespace {

constexpr std::string_view kVolumeLong =
    "A volume is a block device backed by your Vorn hub (or your own S3 store).\n"
    "Every write stays in its history, so you can restore it to any point in\n"
    "time. An appliance on your computer presents it as NFS, SMB or iSCSI.";

constexpr std::string_view kVolumeExamples =
    "  vorn volume list\n"
    "  vorn volume list -o plain | cut -f1          # names only\n"
    "  vorn volume list -o json | jq .\n"
    "  vorn volume show backups\n"
    "  vorn volume show backups -o json\n"
    "  vorn volume create backups --size 100GB --type nfs\n"
    "  vorn volume create finance --size 2TB --type smb --encryption customer\n"
    "  vorn volume create archive --size 500GB --type nfs --store 3   # on your own S3 store\n"
    "  vorn volume delete old-backups\n"
    "  vorn volume delete old-backups --yes";

}  // namespace

std::unique_ptr<command::Command> newVolumeCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "volume";
  c->aliases = {"vol", "volumes"};
  c->shortHelp = "Create, list, resize and delete volumes";
  c->longHelp = std::string(kVolumeLong);
  c->example = std::string(kVolumeExamples);

  // In this order:
  c->addCommand([&a] { return newVolumeRediscoverCmd(a); });
  c->addCommand([&a] { return newVolumeListCmd(a); });
  c->addCommand([&a] { return newVolumeShowCmd(a); });
  c->addCommand([&a] { return newVolumeStatusCmd(a); });
  c->addCommand([&a] { return newVolumeCreateCmd(a); });
  c->addCommand([&a] { return newVolumeDeleteCmd(a); });
  c->addCommand([&a] { return newVolumeGrowCmd(a); });
  c->addCommand([&a] { return newVolumeShrinkCmd(a); });
  c->addCommand([&a] { return newVolumeDeletedCmd(a); });
  c->addCommand([&a] { return newVolumeExportCmd(a); });
  c->addCommand([&a] { return newVolumeIscsiCmd(a); });
  c->addCommand([&a] { return newVolumeCompressionCmd(a); });
  c->addCommand([&a] { return newVolumeWritebackCmd(a); });
  c->addCommand([&a] { return newVolumeReclaimCmd(a); });
  return c;
}

}  // namespace vorn::cmd
