// The wording of the agent's messages as the desktop app shows them.
#pragma once

#include <string>
#include <string_view>

namespace vornvale {

// What a person reads for an agent's message: the agent's words for a
// service it cannot reach or that does not answer (written for the command
// line, with libcurl's texts inside) become sentences: "Can't reach the
// service at 127.0.0.1:36775: connection refused", "the service has not
// answered for 30 s". Any other message is shown as it is.
std::string userMessage(std::string_view message);

}  // namespace vornvale
