// What the batch command shares with its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

// The `batch` command.
std::unique_ptr<command::Command> newBatchCmd(app& a);

// The longest line a batch reads: its text and line end fit in 1 MiB.
inline constexpr std::size_t kBatchLineBuffer = 1 << 20;

// One batch line split like a simple shell: blanks and tabs part words;
// single quotes keep everything literally; in double quotes a backslash
// takes the next character literally; outside quotes a backslash does too;
// quotes join with adjacent text; "" is an empty word. No variables, globs or
// comments. An open quote at the end fails with "unterminated quote".
sys::Result<std::vector<std::string>> splitArgs(std::string_view line);

// A line as the batch echoes it and names it when it fails: the words that
// hold a secret written on it (secretsIn) with the secret hidden
// (text::hideSecrets), the rest as written. A line that cannot be split
// stands as it is.
std::string echoedLine(std::string_view line);

// The global flags of the batch that a line inherits, in this order:
// --yes, --quiet, --output <v> (always), --profile <v>, --api <v>,
// --token <v>, --ca-cert <v>, --insecure, each only when the batch set it and
// the line does not spell that flag itself (alone or followed by "=").
std::vector<std::string> inheritedGlobals(const app& a, const std::vector<std::string>& line);

}  // namespace vorn::cmd
