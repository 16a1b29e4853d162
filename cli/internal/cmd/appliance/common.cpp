// vorn appliance: the pieces its commands share.
#include "cli/internal/cmd/appliance/common.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"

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

}  // namespace vorn::cmd
