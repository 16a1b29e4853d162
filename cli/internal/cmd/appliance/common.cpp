// vorn appliance: the pieces its commands share.
#include "cli/internal/cmd/appliance/common.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/api/listed.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

// A reply of numbered steps, each with its notes and commands, each text
// through the printer's secrets rule on its own.
sys::Status printSteps(app& a, const std::optional<json>& reply) {
  if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(reply);
  std::vector<output::Line> lines;
  int n = 0;
  for (const json& step : objectsIn(reply, "steps")) {
    lines.push_back({fmt::format("# {}. ", ++n), field(step, "title")});
    for (const auto& note : textsIn(step, "notes")) lines.push_back({"#    ", note});
    if (std::string note = field(step, "note"); !note.empty()) lines.push_back({"#    ", note});
    if (std::string action = field(step, "action"); !action.empty())
      lines.push_back({"#    (this step is an API call: vorn appliance ", action + " <volume>)"});
    for (const auto& command : textsIn(step, "commands")) lines.push_back({"", command});
  }
  return a.printer->PrintLines(lines, reply);
}

std::string applianceOfAnother(const json& list, std::int64_t id, std::string_view name, const json& reply) {
  const json& container = text::memberOf(text::memberOf(reply, "identity"), "container");
  if (!container.is_string()) return {};
  const std::string& named = container.get_ref<const std::string&>();
  const std::string other = api::otherVolumesAppliance(list, id, named);
  if (other.empty()) return {};
  return fmt::format("the service names the appliance {} for volume {} ({}), but it is {}", named, text::quote(name),
                     id, other);
}

}  // namespace vorn::cmd
