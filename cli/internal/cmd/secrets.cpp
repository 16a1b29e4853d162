#include "cli/internal/cmd/secrets.hpp"

#include <algorithm>
#include <map>
#include <string_view>

namespace vorn::cmd {

namespace {

// By the command's path below the root.
const std::map<std::string, std::vector<std::string>, std::less<>>& declared() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      // The new token is shown this once.
      {"auth token create", {"token"}},
      // Preserving the account's data shows its recovery key, once.
      {"account close", {"recovery_key"}},
      // The CHAP secret is what the initiator logs in with (its row in the
      // table is "chap secret").
      {"volume iscsi", {"chap_password", "chap secret"}},
      // The share's password is what the computer mounts it with: deploy
      // prints it under its run command, mount inside the commands to run
      // and beside them, in every form alike.
      {"appliance deploy", {"smb_password"}},
      {"appliance mount", {"password", "smb_password"}},
      // The profiles' tokens, masked to their first characters here.
      {"config show", {"token"}},
      {"config profiles", {"token"}},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& shownSecrets(const command::Command& c) {
  static const std::vector<std::string> none;
  // The path without the root's name.
  const std::string full = c.commandPath();
  std::string_view below = full;
  below.remove_prefix(std::min(below.size(), c.root().name().size()));
  while (below.starts_with(' ')) below.remove_prefix(1);
  auto it = declared().find(below);
  return it == declared().end() ? none : it->second;
}

}  // namespace vorn::cmd
