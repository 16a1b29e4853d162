// What a message built from a service's answer may carry of it: the one
// filter that every such message goes through, in vorn and in the agent
// alike (and from the agent's errors to the desktop app's messages). Its
// sites: the detail of an error answer (detailOf), and the words and values
// of an answer to a change that says no (checkChange's RefusedError, as the
// client raises it). Credential members are withheld by the answer's
// structure, at any depth, by the one name rule (text::withholds: session
// ids, recovery and backup codes, a credential record's texts but those
// that describe it; a count, a rule's text and a number or flag named like
// a credential are not); a credential assignment in words ("api_key=...")
// is withheld; the secrets of the request it answers, and those the answer
// itself holds, are replaced wherever the service's words quote them, also
// URL- or base64-encoded.
//
//   std::vector<std::string> own = api::ownSecrets(body, token);
//   json part = api::shownPart(answer, own);            // fit for a message
//   std::string said = api::shownWords(words, own);     // "... (hidden) ..."
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/text/credential.hpp"

namespace vorn::api {

// The secrets a request carries: the credential texts of its body and its
// bearer token (empty ones left out).
std::vector<std::string> ownSecrets(const std::optional<nlohmann::json>& body, std::string_view token);

// `v` without its credential members, at any depth, and its texts without
// credential assignments, with each of `own` and of the credential values
// `v` itself holds replaced (member names included): text::shownValue.
nlohmann::json shownPart(const nlohmann::json& v, std::span<const std::string> own = {});

// `words` without credential assignments and with each of `own` replaced
// whole, also URL- or base64-encoded: text::shownText.
std::string shownWords(std::string_view words, std::span<const std::string> own);

}  // namespace vorn::api
