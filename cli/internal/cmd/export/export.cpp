// vorn export: a copy of a volume, downloaded from a link or on tape or
// disc, opened on any computer with the volume's key. The group has no
// handler of its own: rejectStrayArgs gives it one (help, or a usage error
// for a stray word), and the root's pre-run hook builds the printer before
// any of its subcommands runs.
#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newExportKeygenCmd(app& a);
std::unique_ptr<command::Command> newExportPrepareCmd(app& a);
std::unique_ptr<command::Command> newExportDownloadCmd(app& a);
std::unique_ptr<command::Command> newExportShowCmd(app& a);
std::unique_ptr<command::Command> newExportVerifyCmd(app& a);
std::unique_ptr<command::Command> newExportOpenCmd(app& a);
std::unique_ptr<command::Command> newExportExtractCmd(app& a);

std::unique_ptr<command::Command> newExportCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "export";
  c->shortHelp = "A copy of a volume: downloaded from a link, or on tape or disc; opened with your key";
  c->longHelp =
      "An export is a volume's blocks copied off the hub, exactly as the\n"
      "storage holds them, plus a checksum manifest: on media (a physical\n"
      "export) or as zip files behind a temporary download link. An encrypted\n"
      "volume leaves as the ciphertext the appliance wrote and opens only with\n"
      "its key file. You open it on any computer with vorn: no account,\n"
      "appliance or network needed.\n"
      "\n"
      "  you, with a link:       vorn export download " +
      std::string(config::DefaultAPIBase) +
      "/dl/...\n"
      "  you, with the files:    vorn export verify, show, extract, open\n"
      "  operator, on the hub:   vorn export prepare ...";

  // In this order:
  c->addCommand([&a] { return newExportKeygenCmd(a); });
  c->addCommand([&a] { return newExportPrepareCmd(a); });
  c->addCommand([&a] { return newExportDownloadCmd(a); });
  c->addCommand([&a] { return newExportShowCmd(a); });
  c->addCommand([&a] { return newExportVerifyCmd(a); });
  c->addCommand([&a] { return newExportOpenCmd(a); });
  c->addCommand([&a] { return newExportExtractCmd(a); });
  return c;
}

}  // namespace vorn::cmd
