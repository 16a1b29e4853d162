/*
 * Builds an Error from an errno: strerror's text plus a typed Errno cause.
 */
#include "cli/internal/sys/error.hpp"

#include <cstring>

namespace vorn::sys {

Error errnoError(std::string_view context, int errnum) {
  Error e(std::string(context) + ": " + std::strerror(errnum));
  e.with(Errno(errnum));
  return e;
}

}  // namespace vorn::sys
