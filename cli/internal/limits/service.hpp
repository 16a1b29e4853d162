// How long one request to the service may take: the limit of every REST call
// the command line and the agent make, which the desktop app adds to the
// agent's own bounds when it waits for a forwarded method.
//
//   http.timeout = limits::serviceRequest();
#pragma once

#include <chrono>

namespace vorn::limits {

// Without a setting of the user's.
inline constexpr std::chrono::seconds kServiceRequest{30};

// VORN_API_TIMEOUT when it reads as a duration ("90s", "2m30s") above zero;
// otherwise, and without a word, kServiceRequest.
std::chrono::nanoseconds serviceRequest();

}  // namespace vorn::limits
