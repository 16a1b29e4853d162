// Where the desktop sign-in survives restarts of the agent: a generic-password
// item in the login keychain (service "io.vornvale.Token", account
// "desktop"), reached through the `security` program, with the file
// desktop-token.json in the agent's configuration folder as the fallback.
// Also the agent's configuration folder and the command-line profile that
// enrolment writes.
//
//   auto store = agent::NewKeyringStore();
//   store->Log = [&](const std::string& notice) { log.print(notice); };
//   auto saved = store->Load();   // an empty Token when nothing is saved
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

// The stored desktop sign-in, kept as one JSON object (keys in this order).
struct SavedToken {
  std::string Token{};      // "token"
  int64_t TokenID = 0;    // "token_id"
  std::string Email{};      // "email"
  std::string Tenant{};     // "tenant"
  bool IsAdmin = false;   // "is_admin"
  std::string APIBase{};    // "api"
  std::string Expires{};    // "expires_at" (RFC 3339)
  std::string CACert{};     // "ca_cert", left out when empty: the agent's CA path when saved

  bool operator==(const SavedToken&) const = default;
};

// The compact JSON object of a saved token.
std::string encodeSavedToken(const SavedToken& t);
// Reads a saved token leniently (a missing or wrong-typed key reads as empty,
// 0 or false; "null" as an empty token). Text that is not a JSON object is an
// error whose text never repeats the content.
sys::Result<SavedToken> decodeSavedToken(std::string_view text);

// Where the saved token lives. Load gives an empty token (no error) when
// nothing is saved. The stores take no lock: the agent serialises its callers.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual sys::Status Clear() = 0;
  virtual sys::Result<SavedToken> Load() = 0;
  // Within ctx's deadline, where the store runs a tool.
  virtual sys::Status Save(const SavedToken& t, const sys::Context& ctx) = 0;
  sys::Status Save(const SavedToken& t) { return Save(t, sys::Context{}); }
};

// The token as a JSON file. Save replaces the file atomically with mode 0600,
// creating its folder (and missing parents) with mode 0700.
class FileStore final : public TokenStore {
 public:
  explicit FileStore(std::string path = {}) : Path(std::move(path)) {}

  std::string Path;

  // A missing file is an empty token; another read error is returned.
  sys::Result<SavedToken> Load() override;
  using TokenStore::Save;
  sys::Status Save(const SavedToken& t, const sys::Context& ctx) override;
  // Removes the file; a missing file is success.
  sys::Status Clear() override;
  // Whether something (even an unreadable file) is at Path.
  bool exists() const;
};

// The keychain item, falling back to a FileStore when the keychain cannot be
// used. The token file exists only while it holds the newest state: every
// successful keychain save removes it, and a save or delete the keychain
// refuses writes it instead. So a present file wins over an item, and an item
// the agent could not replace or delete is never restored after a restart.
class KeyringStore final : public TokenStore {
 public:
  static constexpr std::string_view kService = "io.vornvale.Token";
  static constexpr std::string_view kAccount = "desktop";
  // The keychain tool's exit status for "the specified item could not be found".
  static constexpr int kNotFoundStatus = 44;

  FileStore fallback;
  // Receives the store's notices (may be empty).
  std::function<void(const std::string&)> Log;
  // The keychain tool.
  std::string Security;
  // How long one call of the keychain tool may take.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};

  // The item's JSON; the file's when the item is missing, the file exists, or
  // the keychain fails (with the notice "no keyring (...); using the token file").
  sys::Result<SavedToken> Load() override;
  // Writes the item (the secret travels on the tool's standard input, never in
  // its arguments) and removes the file. When the keychain refuses: the notice
  // "no keyring (...); the token is kept in a 0600 file instead" and the file,
  // as when the keychain's calls do not fit in ctx's time.
  using TokenStore::Save;
  sys::Status Save(const SavedToken& t, const sys::Context& ctx) override;
  // Deletes the item and the file. When the keychain refuses the delete: the
  // notice "keyring delete: ..." and a file holding an empty token in its place.
  sys::Status Clear() override;

 private:
  enum class Outcome { Done, NotFound, Failed };
  struct Reply {
    Outcome outcome = Outcome::Failed;
    std::string secret;  // the item's secret (reads)
    std::string why;     // the failure's text
  };
  Reply readItem(const sys::Context& ctx = {}) const;
  Reply writeItem(const std::string& secret, const sys::Context& ctx) const;
  Reply deleteItem() const;
  void notice(const std::string& text) const;
};

// The store the agent uses: the keychain through the system's `security`
// program, falling back to desktop-token.json in ConfigDir(); no notice callback.
std::shared_ptr<KeyringStore> NewKeyringStore();

// The agent's configuration folder: VORNVALE_CONFIG_DIR; else "vornvale" in
// XDG_CONFIG_HOME; else ".config/vornvale" in the home folder (relative to the
// working folder when no home folder is known). Variables set but empty count
// as unset.
std::string ConfigDir();

// Signs the command-line client in with the token minted at enrolment: the
// top-level profile when it holds no token or this one, else the profile
// "desktop", which is made current. API base, token, e-mail and operator flag
// are set, the CA path only when not empty; the profile's other settings stay.
// One locked change of the file (config::Update), as every writer of it makes.
// Returns the name written: "default" or "desktop".
sys::Result<std::string> writeCLIProfile(std::string_view apiBase, std::string_view token, std::string_view email,
                                         bool isOperator, std::string_view caPath);

}  // namespace vorn::agent
