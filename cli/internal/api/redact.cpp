/*
 * Gathers the secrets a request carried and passes them to the text filters that hide them in
 * messages quoting the service's answer.
 */
#include "cli/internal/api/redact.hpp"

#include "cli/internal/text/credential.hpp"

namespace vorn::api {

std::vector<std::string> ownSecrets(const std::optional<nlohmann::json>& body, std::string_view token) {
  // Without a body, the list holds at most the token.
  std::vector<std::string> own = body ? text::credentialTexts(*body) : std::vector<std::string>{};
  if (!token.empty()) own.emplace_back(token);
  return own;
}

nlohmann::json shownPart(const nlohmann::json& v, std::span<const std::string> own) {
  return text::shownValue(v, {}, own);
}

std::string shownWords(std::string_view words, std::span<const std::string> own) { return text::shownText(words, own); }

}  // namespace vorn::api
