// vorn volume status and the display pieces it shares with show, list and
// the appliance commands: the short value formatters, the labelled rows of
// a status reply, and printStatus, which picks between the raw reply, its
// flattened pairs and the rows by the output format.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/command/command.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

struct app;

// One labelled row of the status display.
using statusRow = std::pair<std::string, std::string>;

// A byte count in decimal units: "not measured" for null, "nothing" for 0,
// "1 KB" ... "999 KB", "1 MB" ... "1000 MB", then "1.2 GB". A text is read as
// a number after trimming (else the trimmed text is the answer); other values
// show as output::Str gives them.
std::string stored(const nlohmann::json& v);
// "idle" for 0, stored(v) + "/s" for another number, "" for anything else.
std::string rate(const nlohmann::json& v);
// A number of seconds: "59 s", "59 min", "47.9 h", "2 days"; "" for a value
// that is no number.
std::string ago(const nlohmann::json& v);
// A moment (RFC 3339, or date and time without a zone, taken as UTC) as
// local "YYYY-MM-DD HH:MM"; any other text unchanged.
std::string localTime(const nlohmann::json& v);
// Each element as output::Str gives it, joined by "; ".
std::string joinErrors(const nlohmann::json& list);

// The label of a compression choice: "zstd level 3" when no algorithm is
// named, "off", the algorithm alone without a level, else "<a> level <l>".
std::string compressionLabel(const nlohmann::json& algorithm, const nlohmann::json& level);

// The rows of a status reply (an object; anything else gives no rows). The
// volume's own rows come only withVolume.
std::vector<statusRow> statusLines(const nlohmann::json& reply, bool withVolume);

// Prints a status reply: JSON as it came, plain as flattened pairs sorted by
// key, table as statusLines. The printer's error, if any.
sys::Status printStatus(app& a, const nlohmann::json& reply, bool withVolume);

// vorn volume status <volume> [--watch [--every d]].
std::unique_ptr<command::Command> newVolumeStatusCmd(app& a);

}  // namespace vorn::cmd
