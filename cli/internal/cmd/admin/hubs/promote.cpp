// vorn admin hubs promote: make a replica the primary (planned failover or DR).
#include <cstdint>
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsPromoteCmd(app& a) {
  auto acceptLag = std::make_shared<std::int64_t>(0);
  auto c = actionCmd("Make a replica the primary (planned failover or DR)",
                     "  vorn admin hubs promote hub-b\n"
                     "  vorn admin hubs promote hub-b --accept-lag 120   # disaster recovery: accept up to 120 s of "
                     "lost writes",
                     a,
                     {"promote", "promotion of {} started; follow with `vorn admin hubs promote-status`",
                      ask("Promote {} to primary? Every appliance repoints to it."), [acceptLag] {
                        json body = json::object();
                        if (*acceptLag > 0) body["accept_lag_s"] = *acceptLag;
                        return body;
                      }});
  c->flags().addInt64("accept-lag", "", 0, "accept a replica this many seconds behind (disaster recovery)",
                      acceptLag.get());
  return c;
}

}  // namespace vorn::cmd
