// The release index (cli/latest.json) and the signed checksum list.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::update {

// Download limits; a longer body is cut there (and then fails its check).
inline constexpr std::size_t kIndexLimit = 1 << 20;
inline constexpr std::size_t kSumsLimit = 1 << 20;
inline constexpr std::size_t kSigLimit = 64 << 10;
inline constexpr std::size_t kArchiveLimit = 256 << 20;
inline constexpr std::size_t kProgramLimit = 256 << 20;

struct ManifestFile {
  std::string URL;     // url
  std::string SHA256;  // sha256 (may be empty)
  std::string Sums;    // sums_url (may be empty)
  std::string Sig;     // sig_url (may be empty)
};

// The release index (cli/latest.json).
struct Manifest {
  std::string Version;                       // version
  std::string Released;                      // released
  std::optional<std::string> Notes;          // notes_url
  std::map<std::string, ManifestFile> Files; // files, by platform
};

// The release index from its JSON text: "not valid JSON", "not a JSON object",
// "<key> is not a text", ... for a body of the wrong shape.
sys::Result<Manifest> decodeManifest(std::string_view body);

// The digest a checksum list gives for `name` ("*name" too); empty when none.
std::string sumEntry(std::string_view list, std::string_view name);

}  // namespace vorn::update
