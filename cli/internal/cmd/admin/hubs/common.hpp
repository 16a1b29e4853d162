// vorn admin hubs: what the hub commands share across their files (the hub
// lookup, the id a request carries, the action family, the bootstrap client,
// the host key pinning) and what their tests call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/command/command.hpp"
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

// How GET /v1/admin/hubs is read: {"hubs": [...]}, any other shape (or a
// "hubs" that is no list) as no hubs.
api::Shape hubListShape();

// The hub table of `admin hubs list`, with the no-hubs notice and, in table
// format, the warning for each primary that serves nobody.
sys::Status adminHubRows(app& a, const nlohmann::json& reply);

// The replication table of `admin hubs replication`, with each failing
// pass's line and, for a pass the delete guard refused, the way out.
sys::Status replicationRows(app& a, const nlohmann::json& reply);

// One member of the action family.
struct hubAction {
  std::string name;     // the path's last segment
  std::string message;  // the success line, "{}" for the hub as typed
  // The question asked before anything is sent (the hub as typed), if any;
  // it may refuse first (a usage error).
  std::function<sys::Result<std::optional<std::string>>(const std::string& hub)> question;
  // The request body; without one the body is the JSON null.
  std::function<json()> body;
};

// A command of the action family: POST /v1/admin/hubs/<id>/<action> on the
// hub its one argument names, after the action's question if it has one.
std::unique_ptr<command::Command> actionCmd(std::string_view shortHelp, std::string_view example, app& a,
                                            hubAction action);

// A question with the hub as typed in place of "{}".
inline auto ask(std::string format) {
  return [format = std::move(format)](const std::string& hub) -> sys::Result<std::optional<std::string>> {
    return std::optional(fmt::format(fmt::runtime(format), hub));
  };
}

// "/v1/admin/hubs/bootstrap/<address>".
inline std::string bootstrapPath(const std::string& address) { return "/v1/admin/hubs/bootstrap/" + seg(address); }

// Each command's first steps: the client, then a present and well-formed --address.
sys::Result<const api::Client*> bootstrapClient(app& a, const std::string& address);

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
