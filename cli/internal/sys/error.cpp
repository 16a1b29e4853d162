#include "cli/internal/sys/error.hpp"

#include <cstring>

namespace vorn::sys {

Error errnoError(std::string_view context, int errnum) {
  return Error(std::string(context) + ": " + std::strerror(errnum));
}

}  // namespace vorn::sys
