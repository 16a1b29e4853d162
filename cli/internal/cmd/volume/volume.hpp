// vorn volume: the volume group and its four basic commands (list, show,
// create, delete). The other members of the group are built in their own
// files and attached in newVolumeCmd.
#pragma once

#include <memory>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The `volume` group (aliases vol, volumes) with every subcommand attached.
std::unique_ptr<command::Command> newVolumeCmd(app& a);

}  // namespace vorn::cmd
