// vorn admin exports: the request path that remove and ship share.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

inline std::string jobPath(std::string_view id, std::string_view suffix = "") {
  return "/v1/admin/exports/" + seg(id) + std::string(suffix);
}

}  // namespace vorn::cmd
