// vorn appliance: the pieces its commands share.
#include "cli/internal/cmd/appliance/common.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"

namespace vorn::cmd {

// A reply of numbered steps, each with its notes and commands.
sys::Status printSteps(app& a, const std::optional<json>& reply) {
  if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(reply);
  std::string text;
  int n = 0;
  for (const json& step : objectsIn(reply, "steps")) {
    text += fmt::format("# {}. {}\n", ++n, field(step, "title"));
    for (const auto& note : textsIn(step, "notes")) text += "#    " + note + "\n";
    if (std::string note = field(step, "note"); !note.empty()) text += "#    " + note + "\n";
    if (std::string action = field(step, "action"); !action.empty())
      text += fmt::format("#    (this step is an API call: vorn appliance {} <volume>)\n", action);
    for (const auto& command : textsIn(step, "commands")) text += command + "\n";
  }
  return output::Write(a.out, output::Escape(text));
}

}  // namespace vorn::cmd
