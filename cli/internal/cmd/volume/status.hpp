// vorn volume status and the display pieces it shares with show and the
// appliance commands: the labelled rows of a status reply, and printStatus,
// which refuses a status of another volume and otherwise picks between the
// raw reply, its flattened pairs and the rows by the output format. The value
// formatters are in display.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/cmd/display.hpp"
#include "cli/internal/api/shape.hpp"
#include "cli/internal/command/command.hpp"
#include "cli/internal/health/health.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

struct app;

// One labelled row of the status display.
using StatusRow = std::pair<std::string, std::string>;

// The rows of a status reply (an object; anything else gives no rows). The
// volume's own rows come only withVolume. What they claim about the upload
// comes from the reply's health verdict, for the reply that arrived at
// `arrived` and the volume asked about (its id, absent when the reply is of
// no one volume, and its name): the phrases of a synced verdict ("100% synced", "nothing
// waiting to upload", "synced, nothing waiting") for it alone.
std::vector<StatusRow> statusLines(const nlohmann::json& reply, bool withVolume,
                                   health::Clock::time_point arrived = health::Clock::now(),
                                   std::optional<std::int64_t> volume = std::nullopt, std::string_view name = {});

// Prints a status reply: JSON as it came, plain as flattened pairs sorted by
// key, table as statusLines (for the volume asked about). The printer's
// error, if any. A reply about another volume than `volume` (named `name`:
// text::ofAnotherVolume) prints nothing and fails, in every form, saying so.
sys::Status printStatus(app& a, const nlohmann::json& reply, bool withVolume,
                        std::optional<std::int64_t> volume = std::nullopt, std::string_view name = {});

// vorn volume status <volume> [--watch [--every d]].
std::unique_ptr<command::Command> newVolumeStatusCmd(app& a);

}  // namespace vorn::cmd
