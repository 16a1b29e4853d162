// vorn admin tokens: the request path that revoke and remove share.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

inline std::string adminTokenPath(std::string_view id, std::string_view suffix = "") {
  return "/v1/admin/tokens/" + seg(id) + std::string(suffix);
}

}  // namespace vorn::cmd
