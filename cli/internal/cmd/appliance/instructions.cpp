// vorn appliance mount and remove: the steps, for the volume's operating
// system, that put its appliance on a computer or take it off.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/appliance/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volume/common.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kRecorded = "recorded when its appliance was deployed";
constexpr std::string_view kThisComputer = "this computer; no appliance deployed yet";

// The OS to ask the service about for mount and remove: --os, else the one
// recorded at deploy, else this computer's. The lookup's failure is not one.
sys::Result<std::pair<std::string, std::string>> applianceOS(const api::Client& client, const json& list,
                                                             const volume& v, const std::string& osFlag) {
  if (!osFlag.empty()) {
    auto os = hostOS(osFlag);
    if (!os) return fail(os.error());
    return std::pair{*os, std::string("--os")};
  }
  auto reply = client.Get(volPath(v.ID, "/appliance"), {}, Shape::lenient());
  // Without the record, whatever kept it, the OS is this computer's.
  // The OS recorded for an appliance the list gives another volume is not
  // this volume's.
  if (reply)
    if (std::string other = applianceOfAnother(list, v.ID, v.Name, reply->value_or(json())); !other.empty())
      return fail(other + "; its OS is not taken for this volume's (--os names it)");
  if (reply) {
    const std::string recorded = field(text::objectOf(reply->value_or(json())), "recorded_host_os");
    if (!recorded.empty())
      if (auto os = hostOS(recorded)) return std::pair{*os, std::string(kRecorded)};
  }
  return std::pair{std::string("macos"), std::string(kThisComputer)};
}

// "# For the LINUX computer that runs the appliance for x (...)." in table format.
sys::Status sayApplianceOS(app& a, const std::string& os, const std::string& source, const std::string& volumeName) {
  if (a.printer->Format != output::Format::Table) return {};
  return a.printer->PrintLines({{"", fmt::format("# For the {} computer that runs the appliance for {} ({}; --os "
                                                "linux|macos|windows for another).",
                                                text::asciiUpper(os), volumeName, source)}});
}

// A reply of notes and commands: the notes as comments, then the commands.
sys::Status printCommands(app& a, const std::optional<json>& reply) {
  if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(reply);
  const json m = text::objectOf(reply.value_or(json()));
  std::vector<output::Line> lines;
  for (const auto& note : textsIn(m, "notes")) lines.push_back({"# ", note});
  for (const auto& command : textsIn(m, "commands")) lines.push_back({"", command});
  return a.printer->PrintLines(lines, reply);
}

constexpr std::string_view kMountLong =
    "Print the commands for the volume's protocol (SMB, NFS or iSCSI) that mount it\n"
    "on the computer running its appliance, which need not be this one.";

std::unique_ptr<command::Command> newInstructionsCmd(app& a, std::shared_ptr<std::string> os, bool mount) {
  auto c = std::make_unique<command::Command>();
  c->use = mount ? "mount <volume>" : "remove <volume>";
  c->shortHelp = mount ? "Print the commands that mount the volume on the computer running its appliance"
                       : "Print the steps that remove the appliance from its computer";
  if (mount) c->longHelp = std::string(kMountLong);
  c->example = mount ? "  vorn appliance mount backups\n  vorn appliance mount backups --os windows"
                     : "  vorn appliance remove backups";
  c->args = command::exactArgs(1);
  c->flags().addString("os", "", "",
                       mount ? "linux, macos or windows (default: the OS the appliance was deployed on, else this "
                               "computer)"
                             : "linux, macos or windows (default: this computer)",
                       os.get());
  c->run = [&a, os, mount](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    ListKeeper lookups(**client);
    auto v = resolveVolume(lookups, args[0]);
    if (!v) return fail(v.error());
    auto chosen = applianceOS(**client, lookups.list(), *v, *os);
    if (!chosen) return fail(chosen.error());
    auto reply = (*client)->Get(volPath(v->ID, mount ? "/mount" : "/remove-steps"), {{"os", chosen->first}},
                                Shape::lenient());
    if (!reply) return fail(reply.error());
    if (auto st = sayApplianceOS(a, chosen->first, chosen->second, v->Name); !st) return st;
    return mount ? printCommands(a, *reply) : printSteps(a, *reply);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newApplianceMountCmd(app& a, std::shared_ptr<std::string> os) {
  return newInstructionsCmd(a, std::move(os), true);
}
std::unique_ptr<command::Command> newApplianceRemoveCmd(app& a, std::shared_ptr<std::string> os) {
  return newInstructionsCmd(a, std::move(os), false);
}

}  // namespace vorn::cmd
