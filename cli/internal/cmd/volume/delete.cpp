// vorn volume delete: delete a volume (its data stays restorable until purged).
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/api/listed.hpp"
#include "cli/internal/cmd/agentcall.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volume/common.hpp"
#include "cli/internal/limits/calls.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kDeleteLong =
    "Delete a volume: its slot is freed and its appliance disconnected.\n"
    "\n"
    "The data stays: \"vorn volume deleted list\" shows the volume and\n"
    "\"vorn volume deleted restore\" brings it back, until it is purged.";

}  // namespace

std::unique_ptr<command::Command> newVolumeDeleteCmd(app& a) {
  auto storageGone = std::make_shared<bool>(false);

  auto c = std::make_unique<command::Command>();
  c->use = "delete <volume>";
  c->shortHelp = "Delete a volume (its data stays restorable until purged)";
  c->longHelp = std::string(kDeleteLong);
  c->args = command::exactArgs(1);
  c->flags().addBool("storage-gone", "", false,
                     "the hub holding the data no longer exists (skip hub-side cleanup)", storageGone.get());

  c->run = [&a, storageGone](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    ListKeeper lookups(**client);
    auto v = resolveVolume(lookups, args[0]);
    if (!v) return fail(v.error());
    const json appliance = applianceOf(lookups.elementOf(*v));

    if (auto st = a.confirm(fmt::format(
            "Delete volume {} ({})? The appliance is disconnected; data stays restorable until purged.", v->Name,
            output::Bytes(v->SizeBytes)));
        !st)
      return st;

    api::Query query;
    if (*storageGone) query.emplace_back("storage_gone", "1");
    auto reply = (*client)->Delete(volPath(v->ID), query, changeOf(**client, v->ID, v->Name));
    if (!reply) return fail(reply.error());
    if (auto st = a.printer->Done(*reply, "deleted volume {}; `vorn volume deleted list` shows it until purged",
                                  v->Name);
        !st)
      return st;

    // The service's part is done; what follows only tidies this computer and
    // never fails the command.
    if (!appliance.is_object()) return {};
    const std::string container = output::Str(text::memberOf(appliance, "container"));
    if (!container.empty()) {
      // This computer is left as the app's Delete leaves it: first the
      // volume's folder, which the agent finds by the share mounted there
      // and its list of wanted mounts (whatever the volume was called then),
      // is unmounted and no longer wanted; then its appliance goes.
      auto detached = localAgentCall("mount.detach", json{{"volume_id", v->ID}, {"name", v->Name}},
                                     limits::wholeCall("mount.detach"));
      const bool agentHere = detached || detached.error().text() != kNoAgent;
      if (!detached && agentHere)
        a.printer->Notice("its folder on this computer may still be mounted: {}", detached.error().text());
      // The appliance is removed only when the list says it is this volume's,
      // by the rule the agent's volumes.remove follows.
      if (const std::string other = api::otherVolumesAppliance(lookups.list(), v->ID, container); !other.empty()) {
        a.printer->Notice("its appliance {} is not removed from this computer: it is {}", container, other);
      } else {
        a.printer->Notice("stopping its appliance {} on this computer (its last writes reach the vault first)\u2026",
                          container);
        // The agent answers once the appliance is stopped and removed; what
        // its answer holds adds nothing to that. It is waited for as long as
        // the agent may take: the appliance's time to stop, then the removal.
        if (agentHere &&
            localAgentCall("appliance.remove", json{{"container", container}}, limits::kApplianceRemoveWait)) {
          a.printer->Notice("its appliance {} is removed from this computer", container);
          return {};
        }
      }
    }
    a.printer->Notice(
        "Its appliance is still on the computer that ran it: `vorn appliance cleanup --names {}` prints the steps "
        "to clear it.",
        v->Name);
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
