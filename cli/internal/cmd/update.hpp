// The update command, and what it shares with the version command: the
// client for the release server, and a list joined into one text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/command/command.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/update/client.hpp"

namespace vorn::cmd {

struct app;

// The `update` command.
std::unique_ptr<command::Command> newUpdateCmd(app& a);

// The release server's client of the resolved profile, waiting at most
// `timeout` for an answer.
update::Client releaseClient(const app& a, const config::Resolved& res, std::chrono::seconds timeout);

// The texts of v with sep between them.
std::string joined(const std::vector<std::string>& v, std::string_view sep);

}  // namespace vorn::cmd
