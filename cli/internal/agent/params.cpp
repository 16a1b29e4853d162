#include "cli/internal/agent/params.hpp"

#include "cli/internal/text/json.hpp"

namespace vorn::agent {


int64_t numberOf(const json& params, std::string_view key) { return text::jint(params, key); }

std::string textOf(const json& params, std::string_view key) {
  const json* v = text::findMember(params, key);
  return v ? plainText(*v) : std::string();
}

std::string plainText(const json& v) { return text::jtext(v); }

}  // namespace vorn::agent
