// vorn auth whoami: show who the saved token acts as.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/auth/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/url.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAuthWhoamiCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "whoami";
  c->shortHelp = "Show who the saved token acts as";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return std::unexpected(std::move(client.error()));
    auto reply = (*client)->Post("/v1/auth/whoami", std::nullopt, whoamiShape());
    if (!reply) return std::unexpected(std::move(reply.error()));
    rememberIdentity(a, *reply);

    json r = text::objectOf(reply->value_or(json()));
    std::vector<output::KV> pairs = {
        {"email", fieldOr(r, "email", field(r, "tenant_name"))},  // an account without one: its tenant
        {"tenant", fmt::format("{} (id {})", field(r, "tenant_name"), field(r, "tenant_id"))},
        {"operator", field(r, "is_admin")},
        {"capacity", output::Bytes(memberOf(r, "purchased_capacity_bytes"))},
        {"api", (*client)->Base()},
        {"profile", a.res ? a.res->Name : std::string()},
    };
    return a.printer->PrintKV(pairs, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
