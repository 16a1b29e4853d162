// vorn completion: built in its own file and attached by the root.
#pragma once

#include <memory>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The `completion` command.
std::unique_ptr<command::Command> newCompletionCmd(app& a);

}  // namespace vorn::cmd
