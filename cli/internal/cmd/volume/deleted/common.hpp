// vorn volume deleted: the request path that restore and purge share.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

inline std::string deletedPath(std::string_view id, std::string_view suffix) {
  return fmt::format("/v1/volumes/deleted/{}{}", seg(id), suffix);
}

}  // namespace vorn::cmd
