// The uninstall command, and what it shares with the update command: where completion files and
// manual pages are installed, and rewriting the completion files there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The `uninstall` command.
std::unique_ptr<command::Command> newUninstallCmd(app& a);

// The completion and manual-page locations, system ones first, then those
// in the home folder (left out when it is unknown).
std::vector<std::string> completionPaths();

// Rewrites every completion file that exists at those locations with the
// output of `exe completion <shell>`, and removes the zsh completion caches
// (~/.zcompdump*). Returns the files rewritten; one that cannot be made or
// written is skipped.
std::vector<std::string> refreshCompletions(const std::string& exe);

// Advice when an installed completion cannot take effect (at most one).
std::vector<std::string> completionHints();

// The home folder ($HOME), or empty when unknown.
std::string homeDir();

}  // namespace vorn::cmd
