// vorn auth token list: list this tenant's tokens with their state.
#include <string>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/auth/token/common.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAuthTokenListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List this tenant's tokens with their state";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    auto reply = (*client)->Get("/v1/auth/tokens", {}, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& t : listOf(*reply)) {
      std::string expires = field(t, "expires_at");
      rows.push_back({field(t, "id"), field(t, "label"), field(t, "user_email"), tokenState(t),
                      expires.empty() ? "never" : expires, field(t, "created_at"), field(t, "last_used_at")});
    }
    return a.printer->PrintTable({"id", "label", "user", "state", "expires", "created", "last used"}, rows, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
