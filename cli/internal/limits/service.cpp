#include "cli/internal/limits/service.hpp"

#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/duration.hpp"

namespace vorn::limits {

std::chrono::nanoseconds serviceRequest() {
  const std::string v = sys::envOr("VORN_API_TIMEOUT");
  if (v.empty()) return kServiceRequest;
  auto d = text::parseDuration(v);
  if (!d || d->count() <= 0) return kServiceRequest;
  return *d;
}

}  // namespace vorn::limits
