// The commands whose output shows a credential of the service's answers on
// purpose, and which, in every form (table, plain and JSON alike): every
// other credential is withheld from every output (output/credentials.hpp).
#pragma once

#include <string>
#include <vector>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

// The credential members `c` prints on purpose (none for most commands).
const std::vector<std::string>& shownSecrets(const command::Command& c);

}  // namespace vorn::cmd
