// vorn appliance: the group, built in its own file and attached by the root.
#pragma once

#include <memory>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The `appliance` group with every subcommand attached.
std::unique_ptr<command::Command> newApplianceCmd(app& a);

}  // namespace vorn::cmd
