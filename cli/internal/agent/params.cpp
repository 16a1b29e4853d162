#include "cli/internal/agent/params.hpp"

#include "cli/internal/text/json.hpp"

namespace vorn::agent {

std::string memberText(const json& params, std::string_view key) {
  const json* v = text::findMember(params, key);
  return v ? text::jtext(*v) : std::string();
}

}  // namespace vorn::agent
