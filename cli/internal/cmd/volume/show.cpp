// vorn volume show: show one volume with its appliance, sync and storage state.
#include <memory>
#include <string>

#include "cli/internal/api/listed.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volume/common.hpp"
#include "cli/internal/cmd/volume/status.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// The record as the service lists it, for show when the status is unavailable.
json recordObject(const volume& v, const json& appliance) {
  return json{{"id", v.ID ? json(v.ID) : json(nullptr)},
              {"name", v.Name},
              {"size_bytes", v.SizeBytes},
              {"presentation_type", v.PresentationType},
              {"encryption", v.Encryption ? json(*v.Encryption) : json(nullptr)},
              {"nbd_device", v.NbdDevice},
              {"created_at", v.CreatedAt},
              {"storage_target_id", v.StorageTargetID ? json(*v.StorageTargetID) : json(nullptr)},
              {"appliance", appliance}};
}

}  // namespace

std::unique_ptr<command::Command> newVolumeShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show <volume>";
  c->shortHelp = "Show one volume with its appliance, sync and storage state";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    ListKeeper lookups(**client);
    auto v = resolveVolume(lookups, args[0]);
    if (!v) return fail(v.error());

    const std::string path = volPath(v->ID, "/status");
    auto reply = (*client)->Get(path, {}, Shape::lenient());
    // A status that does not describe the volume shows nothing of it; one
    // that names it by the name the list gives it now (renamed during the
    // read) does.
    if (reply) {
      const json status = reply->value_or(json());
      return printStatus(a, status, true, v->ID,
                         api::volumeNameForRead(**client, text::objectOf(status, "volume"), v->ID, v->Name));
    }
    // Without a status, whatever kept it (an error, a time-out, a page that
    // is no JSON), the record itself is shown, the same way.
    json fallback = {{"volume", recordObject(*v, applianceOf(lookups.elementOf(*v)))}};
    return printStatus(a, fallback, true);
  };
  return c;
}

}  // namespace vorn::cmd
