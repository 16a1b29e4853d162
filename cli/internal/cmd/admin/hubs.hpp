// vorn admin hubs: what the hub commands share across their files (the hub
// lookup, the id a request carries, the tables) and what their tests call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

struct app;

// The id of the hub that `ref` names: the first hub of GET /v1/admin/hubs, in
// reply order, whose name, address or id (as text) equals ref exactly. No
// match: exit code 4 "no hub %q (known: <names>)". A matching hub whose id is
// not a whole number from 1 to 2^63-1 fails naming the hub (exit code 1).
sys::Result<std::int64_t> resolveHub(const apiClient& c, std::string_view ref);

// "/v1/admin/hubs/<id><suffix>".
std::string hubPath(std::int64_t id, std::string_view suffix = "");

// The hub table of `admin hubs list`, with the no-hubs notice and, in table
// format, the warning for each primary that serves nobody.
sys::Status adminHubRows(app& a, const nlohmann::json& reply);

// The replication table of `admin hubs replication`, with each failing
// pass's line and, for a pass the delete guard refused, the way out.
sys::Status replicationRows(app& a, const nlohmann::json& reply);

// The sentence on whether and how a finished bootstrap registered its hub.
std::string registeredNote(const nlohmann::json& build, std::string_view address);

// The host key fingerprint to pin for `address`: --fingerprint when it was
// `given` (refused when empty), else the one a scan of address:port finds
// (refused when it finds none) once the operator has looked at it and agreed
// to the question `prompt` makes of it. A host key is a hub's only proof of
// identity, so --yes does not answer that question: at a terminal it is
// asked all the same, and without one --fingerprint is required (a usage
// error before anything is sent).
sys::Result<std::string> pinnedFingerprint(app& a, const api::Client& client, bool given, const std::string& flag,
                                           const std::string& address, std::int64_t port,
                                           const std::function<std::string(const std::string&)>& prompt);

}  // namespace vorn::cmd
