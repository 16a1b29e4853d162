// vorn volume export, and the two pieces the operator's export commands
// share with it: the export job printer and the dollar amounts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/internal/api/shape.hpp"
#include "cli/internal/command/command.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

struct app;

// vorn volume export <volume>: a download link, a shipped medium, --status, --remove.
std::unique_ptr<command::Command> newVolumeExportCmd(app& a);

// An amount as "$12.50": a JSON number as it is, anything else as 0.
std::string dollars(const nlohmann::json& v);

// Prints one export job as labelled rows (the reply itself in JSON form);
// what the reply leaves out is shown from `asked` (what the request sent:
// its volume, delivery, tracking number ...).
sys::Status printExportJob(app& a, const std::optional<nlohmann::json>& reply,
                           const nlohmann::json& asked = nlohmann::json::object());
// How a request for an export job is read: the job, a value that is no
// object counting as an empty one.
api::Shape exportJobShape();

}  // namespace vorn::cmd
