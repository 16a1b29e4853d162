// vorn docs: built in its own file and attached by the root.
#pragma once

#include <memory>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The hidden `docs` command.
std::unique_ptr<command::Command> newDocsCmd(app& a);

}  // namespace vorn::cmd
