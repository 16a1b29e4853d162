// vorn config: the group, built in its own file and attached by the root.
#pragma once

#include <memory>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The `config` group with every subcommand attached.
std::unique_ptr<command::Command> newConfigCmd(app& a);

}  // namespace vorn::cmd
