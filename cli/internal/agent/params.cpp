/*
 * Looks a member up by key and passes it to the shared text helpers, falling back to the empty
 * text or 0.
 */
#include "cli/internal/agent/params.hpp"

#include "cli/internal/text/json.hpp"
#include "cli/internal/text/whose.hpp"

namespace vorn::agent {

std::string memberText(const json& params, std::string_view key) {
  const json* v = text::findMember(params, key);
  return v ? text::jtext(*v) : std::string();
}

std::int64_t volumeIdParam(const json& params) {
  return text::volumeIdOf(text::memberOf(params, "volume_id")).value_or(0);
}

}  // namespace vorn::agent
