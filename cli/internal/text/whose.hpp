// Whose a read or an answer is: the one rule every client applies before it
// draws, judges or acts on what the service said about a volume (`vorn`, the
// agent's methods, the health verdict and the desktop app's status store).
//
//   text::volumeIdOf(params["volume_id"])                  // 7 for 7, "7", "07", 7.0
//   text::ofAnotherVolume(status["volume"], 7, "docs")     // "" or "volume 8 (vault)"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::text {

// A volume's id as the service and the agent's callers write it: a whole
// number (idOf: an integer, or a number without a fraction), or its decimal
// digits as text ("7", "07"). nullopt for anything else (a fraction, a
// boolean, a sign, a blank, zero, past 2^63-1): such an id names no volume.
// The one reader of a volume id for `vorn`, the agent, the wanted-mounts
// file and the desktop app.
std::optional<std::int64_t> volumeIdOf(const nlohmann::json& v);

// The id a volume object (a status's "volume", a change's reply) gives
// itself: its "id", else its "volume_id" (the member the agent's own results
// and some of the service's answers use), each read by volumeIdOf.
std::optional<std::int64_t> idOfVolumeObject(const nlohmann::json& object);

// Why `object`, the volume object a read or an answer gives (a status's
// "volume", a change's reply), is another volume's than volume `id` named
// `name` ("" when the caller does not know its name): an id that is another
// ("volume 8 (vault)", "volume 8"), or, only where it gives no id, another
// name ("vault"; names compare exactly). "" when it names this volume, or
// names nothing.
std::string ofAnotherVolume(const nlohmann::json& object, std::int64_t id, std::string_view name);

}  // namespace vorn::text
