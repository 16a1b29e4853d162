// vorn admin hubs enable: enable or disable a hub for placement.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsEnableCmd(app& a) {
  auto off = std::make_shared<bool>(false);
  auto c = actionCmd("Enable or disable a hub for placement",
                     "  vorn admin hubs enable hub-b\n"
                     "  vorn admin hubs enable hub-b --off",
                     a, {"enable", "updated {}", nullptr, [off] { return json{{"enabled", !*off}}; }});
  c->flags().addBool("off", "", false, "disable instead of enable", off.get());
  return c;
}

}  // namespace vorn::cmd
