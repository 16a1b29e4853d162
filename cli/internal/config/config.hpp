// The profiles file (~/.vorn/config) and the rule that turns it, the
// environment and command-line flags into the effective profile of one run.
//
// Both the command-line client and the agent write this file, so its bytes
// are fixed: one JSON object, two-space indentation, one trailing newline;
// the top-level profile's keys in the order of Profile below (api_base
// always, the others only when set), then current_profile, then profiles
// sorted by name. Mode 0600 in a 0700 folder; a file with any group/other
// permission bit is refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"
#include "cli/internal/sys/path.hpp"

namespace vorn::config {

// Hosted service endpoints used when nothing else names one.
inline constexpr std::string_view DefaultAPIBase = sys::DefaultAPIBase;
inline constexpr std::string_view DefaultDownloadBase = "https://vornvale.io/dl";

// One set of service settings. JSON keys in declared order.
struct Profile {
  std::string APIBase{};           // api_base (always written)
  std::string Token{};             // token
  std::string DownloadBase{};      // download_base
  std::string CACert{};            // ca_cert
  bool Insecure = false;           // insecure (written only when true)
  std::string UpdateKey{};         // update_pubkey: key text, or a path to a file holding it
  std::string Email{};             // email
  std::optional<bool> Operator{};  // operator (written whenever recorded)

  // The release-signing public key: UpdateKey trimmed; a value that starts
  // with "RW" or contains "untrusted comment" is the key itself; anything
  // else is a path whose whole content is returned (the trimmed value
  // itself when the file cannot be read).
  std::string UpdatePubKey() const;

  bool operator==(const Profile&) const = default;
};

// The whole profiles file. The embedded Profile is the profile "default".
struct File : Profile {
  std::string Current{};                     // current_profile; empty means "default"
  std::map<std::string, Profile> Profiles{}; // profiles: every profile but "default"

  // The profile `name`; "default" and "" give the top-level one, which always exists.
  std::optional<Profile> Get(std::string_view name) const;
  // Stores `p` as `name` ("default"/"": the top-level profile).
  void Set(std::string_view name, const Profile& p);
  // "default"/"": clears the top-level profile; another name is removed, and
  // Current is cleared when it named it.
  void Delete(std::string_view name);

  bool operator==(const File&) const = default;
};

// The effective profile of one invocation; never written.
struct Resolved : Profile {
  std::string Name{};   // the chosen profile name
  std::string Source{}; // where the token came from: "file", "env", "flag", "none"
};

// VORN_CONFIG_DIR (set, non-empty), else $HOME/.vorn, else ".vorn".
std::string Dir();
// Dir() joined with "config".
std::string Path();

// Reads Path(). A missing or blank file is an empty File.
sys::Result<File> Load();
// Writes Path() atomically (mode 0600), creating Dir() with mode 0700; a
// link there is written through (update.hpp says which). Under the writers'
// lock, as Remove.
sys::Status Save(const File& f);
// Deletes Path() (a link, not the file it leads to); a missing file is success.
sys::Status Remove();

// The effective profile: for the name, flag > VORN_PROFILE > current_profile
// > "default"; for each setting, flag > environment > file > default.
// Set-but-empty environment variables count as unset.
sys::Result<Resolved> Resolve(std::string_view profile, std::string_view api, std::string_view token,
                              std::string_view caCert, bool insecure);

// The file's exact bytes for `f`, and the lenient reading of such bytes
// (unknown keys ignored, a key of the wrong type reads as empty). `path` only
// names the file in the error "<path> is not valid JSON: <cause>".
std::string Encode(const File& f);
sys::Result<File> Decode(std::string_view data, std::string_view path);

}  // namespace vorn::config
