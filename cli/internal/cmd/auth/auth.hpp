// vorn auth: the group, built in its own file and attached by the root.
#pragma once

#include <memory>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The `auth` group: signing this computer in and out, with every subcommand attached.
std::unique_ptr<command::Command> newAuthCmd(app& a);

}  // namespace vorn::cmd
