// The commands whose output shows a credential of the service's answers on
// purpose, and which, in every form (table, plain and JSON alike): every
// other credential is withheld from every output (text::Secrets, which the
// printer and the error line go through).
// And the secrets a command line carries, which no text that quotes them
// shows (text::hideSecrets).
#pragma once

#include <string>
#include <vector>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

// The credential members `c` prints on purpose (none for most commands).
const std::vector<std::string>& shownSecrets(const command::Command& c);

// The members of `c`'s answers that are the service's steps (titles,
// notes, commands to run), which withhold by structure alone (none for
// most commands).
const std::vector<std::string>& stepMembers(const command::Command& c);

// The secrets written on a command line (without the program's name): the
// value of every flag named as a credential holds ("--token T",
// "--secret-key=S"); a recovery key given with --key, as typed and as sent;
// and the value `config set` gives a key named as a credential holds
// ("config set token T"). Nothing after "--".
std::vector<std::string> secretsIn(const std::vector<std::string>& args);

}  // namespace vorn::cmd
