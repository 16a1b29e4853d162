// vorn auth token: what its subcommands share across their files, and the
// two rules the operator's token list shares with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

// "/v1/auth/tokens/<id>".
inline std::string tokenPath(std::string_view id) { return "/v1/auth/tokens/" + seg(id); }

// A lifetime text in days: "" gives -1 (none given, the service's default),
// "0", "none" and "never" give 0, "30d"/"30" 30, "2w" 14, "6m" 180, "1y"
// 365 (trimmed, any case). Anything else is a usage error.
sys::Result<std::int64_t> parseExpiry(std::string_view text);

// The state of a token row: its `state` when not empty, else "revoked"
// when it has a non-null `revoked_at`, else "active".
std::string tokenState(const nlohmann::json& row);

}  // namespace vorn::cmd
