// The display formatters the commands share: short texts for sizes, rates,
// ages, moments and a volume's settings, as the table output shows them.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn::cmd {

// A byte count in decimal units (text::ByteForm::Stored): "not measured"
// for null, "nothing" for 0, "1 KB" ... "999 KB", "1 MB" ... "1000 MB", then
// "1.2 GB"; a negative count the same after a "-". A text is read as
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
// The same for a moment of the clock; empty when it cannot be converted.
std::string localTime(std::chrono::system_clock::time_point at);
// Each element as output::Str gives it, joined by "; ".
std::string joinErrors(const nlohmann::json& list);

// The label of a compression choice: "zstd level 3" when no algorithm is
// named, "off", the algorithm alone without a level, else "<a> level <l>".
std::string compressionLabel(const nlohmann::json& algorithm, const nlohmann::json& level);

// The display label of a volume's encryption entry.
std::string encryptionLabel(const nlohmann::json& v, bool present);

}  // namespace vorn::cmd
