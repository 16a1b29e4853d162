#include "cli/internal/cmd/secrets.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/credential.hpp"

namespace vorn::cmd {

namespace {

// By the command's path below the root.
const std::map<std::string, std::vector<std::string>, std::less<>>& declared() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      // The new token is shown this once.
      {"auth token create", {"token"}},
      // The JSON form of an enrolment is the service's whole reply, the new
      // command-line token included.
      {"auth enroll", {"token"}},
      // Preserving the account's data shows its recovery key, once.
      {"account close", {"recovery_key"}},
      // An export's link is the user's own copy (for a copy that is not
      // encrypted, the link is the secret): shown whole with the next step
      // that uses it, in every form.
      {"volume export", {"link", "next"}},
      {"admin exports create", {"link", "next"}},
      {"admin exports ship", {"link", "next"}},
      {"admin exports list", {"link"}},
      // The CHAP secret is what the initiator logs in with (its row in the
      // table is "chap secret").
      {"volume iscsi", {"chap_password", "chap secret"}},
      // The share's password is what the computer mounts it with: deploy
      // prints it under its run command, mount inside the commands to run
      // and beside them, in every form alike. The run command carries the
      // appliance's enrolment token: running it is what deploy is for.
      {"appliance deploy", {"smb_password", "run_command"}},
      {"appliance mount", {"password", "smb_password"}},
      // The bucket's setup script and environment file carry the store's
      // keys: getting them is what showing a store in JSON is for (the
      // other forms leave them out).
      {"store show", {"env_file", "minio_setup_script"}},
      // The profiles' tokens, masked to their first characters here.
      {"config show", {"token"}},
      {"config profiles", {"token"}},
  };
  return table;
}

// The members of a command's answers that are the service's steps: the
// titles, notes and commands the user runs as they are written, which no
// guess over words may change.
const std::map<std::string, std::vector<std::string>, std::less<>>& steps() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"appliance cleanup", {"steps"}},
      {"appliance remove", {"steps"}},
      {"appliance mount", {"notes", "commands"}},
      {"appliance deploy", {"install"}},
      {"admin hubs remove", {"steps"}},
      {"volume iscsi", {"commands"}},
  };
  return table;
}

// The entry of `table` for `c`, by its path below the root.
const std::vector<std::string>& entryFor(const std::map<std::string, std::vector<std::string>, std::less<>>& table,
                                         const command::Command& c) {
  static const std::vector<std::string> none;
  const std::string full = c.commandPath();
  std::string_view below = full;
  below.remove_prefix(std::min(below.size(), c.root().name().size()));
  while (below.starts_with(' ')) below.remove_prefix(1);
  auto it = table.find(below);
  return it == table.end() ? none : it->second;
}

}  // namespace

const std::vector<std::string>& shownSecrets(const command::Command& c) { return entryFor(declared(), c); }

const std::vector<std::string>& stepMembers(const command::Command& c) { return entryFor(steps(), c); }

std::vector<std::string> secretsIn(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg == "config" && i + 3 < args.size() && args[i + 1] == "set" && text::isCredential(args[i + 2]))
      out.push_back(args[i + 3]);
    if (!arg.starts_with("--")) continue;
    arg.remove_prefix(2);
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    std::string value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[i + 1];
    } else {
      continue;
    }
    if (text::isCredential(name)) {
      out.push_back(std::move(value));
    } else if (name == "key") {
      // A key file's path is no secret; a recovery key is, in every way it
      // is written: in either case, grouped or not (hideSecrets finds the
      // groups).
      if (auto key = normaliseRecoveryKey(value)) {
        out.push_back(std::move(value));
        out.push_back(text::asciiLower(*key));
        out.push_back(std::move(*key));
      }
    }
  }
  return out;
}

}  // namespace vorn::cmd
