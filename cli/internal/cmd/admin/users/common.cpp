// vorn admin users: the user lookup its commands share.
#include "cli/internal/cmd/admin/users/common.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/id.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

// The id of the user `ref` names: the first of all users whose e-mail equals
// ref under Unicode simple case folding, or whose id (as text) equals ref. A
// matching user whose id is not a whole number from 1 to 2^63-1 fails naming
// them, with nothing sent; no match is exit code 4.
sys::Result<std::int64_t> resolveUser(const api::Client& c, std::string_view ref) {
  auto reply = c.Get("/v1/admin/users", {{"state", "all"}}, Shape::lenient());
  if (!reply) return std::unexpected(std::move(reply.error()));
  for (const json& u : objectsIn(*reply, "users")) {
    const json& id = u.contains("id") ? u["id"] : json();
    if (!text::equalFold(field(u, "email"), ref) && output::Str(id) != ref) continue;
    if (auto usable = text::idOf(id)) return *usable;
    return sys::fail(fmt::format("user {} has no usable id in the user list; nothing was sent", text::quote(ref)));
  }
  return sys::fail(exitError::make(4, fmt::format("no user {}", text::quote(ref))));
}

}  // namespace vorn::cmd
