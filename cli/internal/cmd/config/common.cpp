// vorn config: the token mask that show and profiles print.
#include "cli/internal/cmd/config/common.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace vorn::cmd {

std::string maskToken(std::string_view token) {
  if (token.empty()) return "(none)";
  if (token.size() <= 10) return "****";
  // Never more than a quarter of the token: a short one shows only its start.
  if (token.size() < 40) return std::string(token.substr(0, std::min<std::size_t>(4, token.size() / 4))) + "…";
  return std::string(token.substr(0, 6)) + "…" + std::string(token.substr(token.size() - 4));
}

}  // namespace vorn::cmd
