// The desktop sign-in: restoring it at start, enrolment with a code or a
// vornvale://enroll link, the status map, sign-out with the revocation of the
// command-line and desktop tokens, and renewal of the desktop token (the
// Agent members are declared in agent.hpp; this header holds their helpers).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/api/client.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

// A desktop token is renewed once this little (or less) is left before it expires.
inline constexpr std::chrono::seconds kRenewWithin{7 * 24 * 3600};
// How long a renewed desktop token lives.
inline constexpr int kTokenDays = 90;

// A REST client for the agent: an empty API base is the options' base; the
// options' CA path, insecure switch and user agent; the token may be empty
// (enrolment).
sys::Result<api::Client> newClient(std::string_view apiBase, const Options& opts, std::string_view token);

// The signed-in account's REST client, or the error "not signed in" (-32001).
sys::Result<std::shared_ptr<const api::Client>> signedInClient(const Agent& agent);

// Adds auth.enroll, auth.status and auth.signout.
void registerSession(Agent& a);

}  // namespace vorn::agent
