// What a record says of the account it is about.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace vorn::text {

// The account's operator flag, `is_admin` of a record (a whoami or enrolment
// reply, the saved token, the agent's status): the JSON values true and
// false only; nullopt for anything else or when missing. Where it decides
// something, only true makes an operator: value_or(false).
std::optional<bool> adminFlag(const nlohmann::json& record);

}  // namespace vorn::text
