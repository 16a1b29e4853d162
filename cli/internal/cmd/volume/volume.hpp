// vorn volume: the volume group. Its members are built each in its own file
// and attached in newVolumeCmd.
#pragma once

#include <memory>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The `volume` group (aliases vol, volumes) with every subcommand attached.
std::unique_ptr<command::Command> newVolumeCmd(app& a);

}  // namespace vorn::cmd
