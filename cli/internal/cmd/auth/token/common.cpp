// vorn auth token: the state of a token row, as its list and the operator's
// show it.
#include "cli/internal/cmd/auth/token/common.hpp"

#include <string>

#include "cli/internal/cmd/answers.hpp"

namespace vorn::cmd {

std::string tokenState(const json& row) {
  if (std::string s = field(row, "state"); !s.empty()) return s;
  if (row.is_object()) {
    auto it = row.find("revoked_at");
    if (it != row.end() && !it->is_null()) return "revoked";
  }
  return "active";
}

}  // namespace vorn::cmd
