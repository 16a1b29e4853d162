// vorn account: a summary of the account, closing it (its data kept behind a
// recovery key shown once, or deleted), and attaching a closed account's
// preserved storage to this one with that key.
#include "cli/internal/cmd/account/account.hpp"

#include <memory>
#include <string>

#include <fmt/ranges.h>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newAccountShowCmd(app& a);
std::unique_ptr<command::Command> newAccountCloseCmd(app& a);
std::unique_ptr<command::Command> newAccountReclaimCmd(app& a);

std::unique_ptr<command::Command> newAccountCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "account";
  c->shortHelp = "Your account: summary, closing it, reclaiming a closed one's data";
  c->addCommand([&a] { return newAccountShowCmd(a); });
  c->addCommand([&a] { return newAccountCloseCmd(a); });
  c->addCommand([&a] { return newAccountReclaimCmd(a); });
  return c;
}

}  // namespace vorn::cmd
