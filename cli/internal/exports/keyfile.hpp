// Reading key files from disk, for the commands that open an export.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

// A key file is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

// The whole file at path, at most kMaxKeyFileBytes ("%s: more than %d bytes;
// not a key file"). Opening never waits for a FIFO's writer (one without a
// writer reads as empty); a pipe's writer is read to its end, as with
// --key <(...); an endless device stops at the cap. Errors carry the
// system's errno cause.
sys::Result<std::string> ReadKeyFile(const std::string& path);

// The check a name must pass before it becomes part of a path (the command
// layer passes its own name check: letters, digits, - and _, 1 to 64).
using NameCheck = std::function<sys::Status(std::string_view what, std::string_view value)>;

// <configDir>/vorn-<volume>.key, only after `volume` passes check("volume", volume):
// the volume name comes from the export's manifest, so it is outside input.
sys::Result<std::string> DefaultVolumeKeyPath(std::string_view configDir, std::string_view volume,
                                              const NameCheck& check);

}  // namespace vorn::exports
