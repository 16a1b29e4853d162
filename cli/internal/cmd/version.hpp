// vorn version: built in its own file and attached by the root.
#pragma once

#include <memory>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The `version` command.
std::unique_ptr<command::Command> newVersionCmd(app& a);

}  // namespace vorn::cmd
