// vorn admin hubs demote: turn a former primary into a replica of --peer.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

}  // namespace

std::unique_ptr<command::Command> newAdminHubsDemoteCmd(app& a) {
  auto peer = std::make_shared<std::string>();
  auto c = actionCmd("Turn a former primary into a replica of --peer",
                     "  vorn admin hubs demote hub-a --peer hub-b.example.com", a,
                     {"demote", "demoted {}",
                      [peer](const std::string& hub) -> sys::Result<std::optional<std::string>> {
                        if (peer->empty()) return fail(usage("--peer is required"));
                        if (!checkHostAddress(*peer))
                          return fail(usage(fmt::format("--peer {}: a hostname or IP address", text::quote(*peer))));
                        return std::optional(fmt::format("Demote {} to a replica of {}?", hub, *peer));
                      },
                      [peer] { return json{{"peer_host", *peer}}; }});
  c->flags().addString("peer", "", "", "the current primary's host (required)", peer.get());
  return c;
}

}  // namespace vorn::cmd
