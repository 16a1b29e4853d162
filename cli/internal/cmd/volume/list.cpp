// vorn volume list: list your volumes.
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/display.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volume/common.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// The appliance column of `list`.
std::string applianceText(const json& appliance) {
  // Anything but a JSON object, null included, counts as no appliance.
  if (!appliance.is_object()) return "none";
  // The order is the precedence: the first key holding a non-empty string wins, so {"state": "",
  // "status": "online"} shows "online". An object where none of the three does still proves an
  // appliance exists, hence "configured".
  for (const char* key : {"state", "status", "name"}) {
    auto it = appliance.find(key);
    if (it != appliance.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "configured";
}

}  // namespace

std::unique_ptr<command::Command> newVolumeListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List your volumes";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto list = listVolumes(**client);
    if (!list) return fail(list.error());

    std::vector<output::Row> rows;
    for (std::size_t i = 0; i < list->volumes.size(); ++i) {
      const volume& v = list->volumes[i];
      // Volume i is paired with element i of the raw reply, so listVolumes has to keep one volume
      // per element, in order; filtering or sorting list->volumes alone would show another
      // volume's appliance.
      const json* element = list->reply && list->reply->is_array() ? &(*list->reply)[i] : nullptr;
      rows.push_back({v.Name, stored(json(v.SizeBytes)), v.PresentationType,
                      v.Encryption ? encryptionLabel(json(*v.Encryption), true) : "unknown",
                      applianceText(applianceOf(element)), v.ID ? std::to_string(v.ID) : ""});
    }
    // Only the table form swaps an empty list for a hint; the other formats go on to PrintTable
    // with no rows.
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      return a.printer->Empty("no volumes yet: `vorn volume create <name> --size 100GB --type nfs`");
    }
    return a.printer->PrintTable({"name", "size", "type", "encryption", "appliance", "id"}, rows, list->reply);
  };
  return c;
}

}  // namespace vorn::cmd
