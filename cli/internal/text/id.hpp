// Ids the service gives and that are sent back to it in paths (tokens, hubs,
// stores, users, recoveries, export jobs): read strictly, never coerced into
// another number. A volume's id, which callers also write as its digits, has
// its own reader on top of this one (text::volumeIdOf, whose.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::text {

// A whole number from 1 to 2^63-1, written as an integer (or as a number
// without a fraction no larger than 2^53, which a double holds exactly).
// nullopt for anything else: a fraction, a text, null, zero or a negative
// number, a number out of range.
std::optional<std::int64_t> idOf(const nlohmann::json& v);
// idOf of the member `key` of obj (nullopt when obj is no object or lacks it).
std::optional<std::int64_t> jid(const nlohmann::json& obj, std::string_view key);

}  // namespace vorn::text
