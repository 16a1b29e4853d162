// The wording of the agent's messages as the desktop app shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornvale {

// What a person reads for an agent's message: the agent's words for a
// service it cannot reach or that does not answer (written for the command
// line, with libcurl's texts inside) become sentences: "Can't reach the
// service at 127.0.0.1:36775: connection refused", "the service has not
// answered for 30 s". Any other message is shown as it is.
std::string userMessage(std::string_view message);

// Whether an agent error is the service saying no to a change: a REST error
// (-32000) that came with a success status. The service answered, and did
// nothing; the agent left this computer as it was.
bool refusedByService(std::int64_t code, const std::optional<std::int64_t>& status);

// What a person reads for such a refusal of the call `method` with
// `params`: "<what> was not <done>: <the service's words>; nothing was
// changed", worded per action ("docs was not deleted: ...", "the history
// policy of docs was not saved: ..."). `volume` is the name of the volume
// the call names by its volume_id (empty when it is not listed); `target`
// the name of what the user chose for the action (empty when the call was
// not started on a choice). One table of every action's words.
std::string refusedNotice(std::string_view method, const nlohmann::json& params, std::string_view volume,
                          std::string_view target, std::string_view words);

// What a person reads when a change's request has left and no answer came:
// the agent was lost ("the agent connection closed"), or it or the service
// behind it did not answer in time. The outcome is not known, so it is
// never "nothing was changed". "The Vornvale agent stopped before the
// service answered; golf may have been created. The list will show it"
// ("The Vornvale agent did not answer within 60 s; ...", "The service did
// not answer within 30s; ..."). Empty for a call that is not a change of the
// table, or another error.
std::string unknownNotice(std::string_view method, const nlohmann::json& params, std::string_view volume,
                          std::string_view target, std::string_view message);
// Whether an error's message is such a notice.
bool unknownOutcome(std::string_view message);
// Whether an error's message says that the agent itself gave no answer in
// time: the client's own "<method>: no answer from the agent after N s", or
// the notice a change's such error becomes.
bool agentGaveNoAnswer(std::string_view message);

}  // namespace vornvale
