/*
 * Reads `is_admin` through the shared JSON flag reader, as a boolean.
 */
#include "cli/internal/text/account.hpp"

#include "cli/internal/text/json.hpp"

namespace vorn::text {

std::optional<bool> adminFlag(const nlohmann::json& record) { return flag(record, "is_admin", Spellings::Boolean); }

}  // namespace vorn::text
