// vorn admin users: what show, approve, reject and delete share across their
// files: the user a reference names, and a user's request path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/internal/api/client.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

// The id of the user `ref` names: the first of all users whose e-mail equals
// ref under Unicode simple case folding, or whose id (as text) equals ref. A
// matching user whose id is not a whole number from 1 to 2^63-1 fails naming
// them, with nothing sent; no match is exit code 4.
sys::Result<std::int64_t> resolveUser(const api::Client& c, std::string_view ref);

inline std::string userPath(std::int64_t id, std::string_view suffix = "") {
  return fmt::format("/v1/admin/users/{}{}", id, suffix);
}

}  // namespace vorn::cmd
