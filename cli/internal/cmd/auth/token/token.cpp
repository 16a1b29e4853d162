// vorn auth token: mint, list, revoke, remove and prune the API tokens of
// the signed-in user's tenant. A token expires 90 days after it is made
// unless a lifetime is given; revoking stops it at once and keeps its row;
// removing deletes the row of a token that no longer works.
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newAuthTokenCreateCmd(app& a);
std::unique_ptr<command::Command> newAuthTokenListCmd(app& a);
std::unique_ptr<command::Command> newAuthTokenRevokeCmd(app& a);
std::unique_ptr<command::Command> newAuthTokenRemoveCmd(app& a);
std::unique_ptr<command::Command> newAuthTokenPruneCmd(app& a);

namespace {

constexpr std::string_view kTokenLong =
    "API tokens of your tenant. A token acts as the user who made it. It expires\n"
    "90 days after it is made unless you give another lifetime. Revoking a token\n"
    "stops it at once and keeps its row for the record; removing deletes the row\n"
    "of a token that is revoked or expired; pruning removes every such row.";

constexpr std::string_view kTokenExamples =
    "  vorn auth token create --label \"backup server\"\n"
    "  vorn auth token create --label ci --expires 30d\n"
    "  vorn auth token create --label kiosk --expires never\n"
    "  vorn auth token create --label ci -o json | jq -r .token\n"
    "  vorn auth token list\n"
    "  vorn auth token list -o json | jq '.[] | select(.state == \"expired\")'\n"
    "  vorn auth token revoke 7 --yes\n"
    "  vorn auth token remove 7\n"
    "  vorn auth token remove 7 --force --yes\n"
    "  vorn auth token prune --yes";

}  // namespace

std::unique_ptr<command::Command> newAuthTokenCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "token";
  c->shortHelp = "Create, list, revoke and remove API tokens";
  c->longHelp = std::string(kTokenLong);
  c->example = std::string(kTokenExamples);
  c->addCommand([&a] { return newAuthTokenCreateCmd(a); });
  c->addCommand([&a] { return newAuthTokenListCmd(a); });
  c->addCommand([&a] { return newAuthTokenRevokeCmd(a); });
  c->addCommand([&a] { return newAuthTokenRemoveCmd(a); });
  c->addCommand([&a] { return newAuthTokenPruneCmd(a); });
  return c;
}

}  // namespace vorn::cmd
