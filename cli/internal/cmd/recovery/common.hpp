// vorn recovery: the request path that promote and delete share.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

inline std::string recoveryPath(std::string_view id) { return "/v1/recoveries/" + seg(id); }

}  // namespace vorn::cmd
