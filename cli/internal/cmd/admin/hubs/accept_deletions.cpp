// vorn admin hubs accept-deletions: let a replica's next data pass mirror a
// primary that shrank (one pass).
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

namespace {

constexpr std::string_view kAcceptDeletionsLong =
    "Let a replica's next data pass mirror a primary that shrank, for one pass.\n"
    "\n"
    "A replica refuses a data pass that would delete more than a quarter of what\n"
    "it holds (its delete guard), so a wiped primary is not mirrored within\n"
    "minutes. When the primary really did shrink (a purge, big volumes deleted,\n"
    "an account reset), every pass since is refused and \"replication\" shows the\n"
    "pass FAILED with the delete guard's count. This accepts that for one pass\n"
    "only: the replica mirrors the primary's deletions now, and the guard is back\n"
    "for the pass after. Nothing is deleted on the primary.";

}  // namespace

std::unique_ptr<command::Command> newAdminHubsAcceptDeletionsCmd(app& a) {
  auto c = actionCmd("Let a replica's next data pass mirror a primary that shrank (one pass)",
                     "  vorn admin hubs accept-deletions hub-b --yes", a,
                     {"accept-deletions", "accepted deletions on {}",
                      ask("Let {}'s next data pass delete whatever the primary no longer has?"), nullptr});
  c->longHelp = std::string(kAcceptDeletionsLong);
  return c;
}

}  // namespace vorn::cmd
