// The name of a volume's key file in the configuration folder (~/.vorn),
// the one rule of the appliance's key, the export commands and the desktop
// app: "vorn-<volume>.key", where <volume> is the volume the key was made
// for (a copy's "key_volume", else its own name).
//
//   text::volumeKeyFileName("docs")   // "vorn-docs.key"
#pragma once

#include <string>
#include <string_view>

namespace vorn::text {

inline std::string volumeKeyFileName(std::string_view volume) {
  return "vorn-" + std::string(volume) + ".key";
}

}  // namespace vorn::text
