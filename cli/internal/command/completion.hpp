// Shell completion scripts for a command tree: bash, zsh, fish and
// PowerShell. Each script is static: it carries the whole tree (commands,
// aliases, flags with their descriptions, the values completion offers for
// arguments), so completing never runs the program.
//
// What every script completes, at the word under the cursor:
//   - after a flag that takes a value (--output, -o): file names;
//   - a word starting with "-": the flags of the command named so far
//     (its own and those it inherits);
//   - otherwise: the subcommands of that command and its valid arguments;
//     when it has neither, file names.
// Hidden commands and flags, and the help command, are left out.
#pragma once

#include <string>

#include "cli/internal/command/command.hpp"

namespace vorn::command {

// The scripts for the tree whose root is `root` (the program name is
// root.name()). Help flags are added where missing first.
std::string bashCompletion(Command& root);
std::string zshCompletion(Command& root);
std::string fishCompletion(Command& root);
std::string powershellCompletion(Command& root);

}  // namespace vorn::command
