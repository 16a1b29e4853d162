// vorn appliance: what its commands share across their files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

struct app;

// A reply of numbered steps, each with its notes and commands.
sys::Status printSteps(app& a, const std::optional<nlohmann::json>& reply);

// Why `reply`, the appliance read of volume `id` named `name`, is not that
// volume's: the container its identity names is one the volume list
// (`list`) gives another volume, or not the one it gives this volume
// (api::otherVolumesAppliance). "" when nothing says so. Nothing of such a
// read is shown or acted on as this volume's.
std::string applianceOfAnother(const nlohmann::json& list, std::int64_t id, std::string_view name,
                               const nlohmann::json& reply);

}  // namespace vorn::cmd
