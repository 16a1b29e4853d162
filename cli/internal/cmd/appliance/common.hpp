// vorn appliance: what its commands share across their files.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

struct app;

// A reply of numbered steps, each with its notes and commands.
sys::Status printSteps(app& a, const std::optional<nlohmann::json>& reply);

}  // namespace vorn::cmd
