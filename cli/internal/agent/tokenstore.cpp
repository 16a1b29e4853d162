#include "cli/internal/agent/tokenstore.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/agent/tools.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/config/update.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/folder.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/process.hpp"
#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::agent {

namespace {

// A saved token is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxTokenFile = 1 << 20;


// The keychain tool prints a secret as text, or in hexadecimal when it holds
// bytes it does not print; JSON text always starts with "{".
std::string secretText(std::string_view printed) {
  if (printed.ends_with('\n')) printed.remove_suffix(1);
  std::string_view trimmed = text::trimSpace(printed);
  if (trimmed.empty() || trimmed.front() == '{' || trimmed.size() % 2 != 0) return std::string(printed);
  std::string out;
  if (!text::hexDecode(trimmed, out)) return std::string(printed);
  return out;
}

// The first line of a tool's complaint, trimmed and capped.
std::string firstLine(std::string_view s) {
  s = text::trimSpace(s);
  s = s.substr(0, s.find('\n'));
  if (s.size() > 300) s = s.substr(0, 300);
  return std::string(text::trimSpace(s));
}

// Why a keychain command failed: the tool's own first line of complaint
// (which names the tool), else the command and how it ended.
std::string complaint(const sys::RunResult& r, std::string_view command) {
  std::string why = firstLine(r.err);
  if (!why.empty()) return why;
  return fmt::format("security {}: {}", command, r.status());
}


}  // namespace

// ---------------------------------------------------------------- saved token

std::string encodeSavedToken(const SavedToken& t) {
  nlohmann::ordered_json j;
  j["token"] = t.Token;
  j["token_id"] = t.TokenID;
  j["email"] = t.Email;
  j["tenant"] = t.Tenant;
  j["is_admin"] = t.IsAdmin;
  j["api"] = t.APIBase;
  j["expires_at"] = t.Expires;
  if (!t.CACert.empty()) j["ca_cert"] = t.CACert;
  return text::encodeJSON(j, {.indent = 0, .escapeHTML = true});
}

sys::Result<SavedToken> decodeSavedToken(std::string_view data) {
  auto j = text::parseJSON(data);
  if (!j) return sys::fail("the saved token is not valid JSON");
  if (j->is_null()) return SavedToken{};
  if (!j->is_object()) return sys::fail("the saved token is not a JSON object");
  SavedToken t;
  t.Token = text::jstr(*j, "token");
  t.TokenID = text::jint(*j, "token_id");
  t.Email = text::jstr(*j, "email");
  t.Tenant = text::jstr(*j, "tenant");
  t.IsAdmin = text::adminFlag(*j).value_or(false);
  t.APIBase = text::jstr(*j, "api");
  t.Expires = text::jstr(*j, "expires_at");
  t.CACert = text::jstr(*j, "ca_cert");
  return t;
}

// ---------------------------------------------------------------- file store

sys::Result<SavedToken> FileStore::Load() {
  auto data = sys::readFile(Path, kMaxTokenFile);
  if (!data) {
    if (sys::isNotExist(data.error())) return SavedToken{};
    return sys::fail(data.error());
  }
  auto t = decodeSavedToken(*data);
  if (!t) return sys::fail(t.error().wrap(Path));
  return t;
}

sys::Status FileStore::Save(const SavedToken& t, const sys::Context&) {
  if (auto st = sys::ensurePrivateDir(sys::parentDir(Path)); !st) return st;
  // Replaced whole, mode 0600 whatever an older file's mode was.
  return sys::writeFileAtomic(Path, encodeSavedToken(t), 0600);
}

sys::Status FileStore::Clear() {
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT) return sys::fail(sys::errnoError("remove " + Path, errno));
  return {};
}

bool FileStore::exists() const {
  struct stat st {};
  return ::lstat(Path.c_str(), &st) == 0 || errno != ENOENT;
}

// ---------------------------------------------------------------- keychain

void KeyringStore::notice(const std::string& text) const {
  if (Log) Log(text);
}

KeyringStore::Reply KeyringStore::readItem(const sys::Context& ctx) const {
  sys::RunOptions o{.argv = {Security, "find-generic-password", "-s", std::string(kService), "-a",
                             std::string(kAccount), "-w"}};
  auto r = runTool(ctx, o, std::chrono::duration_cast<std::chrono::milliseconds>(timeout), kListingLimit);
  if (!r) return {Outcome::Failed, {}, r.error().text()};
  if (r->exitCode == kNotFoundStatus) return {Outcome::NotFound, {}, {}};
  if (!r->ok()) return {Outcome::Failed, {}, complaint(*r, "find-generic-password")};
  return {Outcome::Done, secretText(r->out), {}};
}

KeyringStore::Reply KeyringStore::writeItem(const std::string& secret, const sys::Context& ctx) const {
  // Interactive mode reads the command from standard input, so the secret
  // never shows in the tool's arguments; -X takes it in hexadecimal, which
  // needs no quoting. -U replaces an item that is already there.
  sys::RunOptions o{.argv = {Security, "-i"},
                    .input = fmt::format("add-generic-password -U -s {} -a {} -X {}\n", kService, kAccount,
                                         text::hexLower(secret))};
  auto r = runTool(ctx, o, std::chrono::duration_cast<std::chrono::milliseconds>(timeout), kListingLimit);
  if (!r) return {Outcome::Failed, {}, r.error().text()};
  // What the tool writes back may quote the command line, secret included:
  // only its exit status is reported.
  if (!r->ok()) return {Outcome::Failed, {}, "security add-generic-password: " + r->status()};
  // The interactive mode does not always pass a command's failure on as its
  // own exit status: what counts is that the item now holds the secret.
  auto back = readItem(ctx);
  if (back.outcome == Outcome::Failed) return back;
  if (back.outcome == Outcome::NotFound || back.secret != secret)
    return {Outcome::Failed, {}, "security add-generic-password: the keychain did not keep the token"};
  return {Outcome::Done, {}, {}};
}

KeyringStore::Reply KeyringStore::deleteItem() const {
  sys::RunOptions o{.argv = {Security, "delete-generic-password", "-s", std::string(kService), "-a",
                             std::string(kAccount)}};
  auto r = runTool(sys::Context{}, o, std::chrono::duration_cast<std::chrono::milliseconds>(timeout), kListingLimit);
  if (!r) return {Outcome::Failed, {}, r.error().text()};
  if (r->exitCode == kNotFoundStatus) return {Outcome::NotFound, {}, {}};
  if (!r->ok()) return {Outcome::Failed, {}, complaint(*r, "delete-generic-password")};
  return {Outcome::Done, {}, {}};
}

sys::Result<SavedToken> KeyringStore::Load() {
  auto item = readItem();
  switch (item.outcome) {
    case Outcome::Done:
      // A file next to an item was written after the keychain refused a save
      // or a delete: it is the newer state.
      if (fallback.exists()) return fallback.Load();
      return decodeSavedToken(item.secret);
    case Outcome::NotFound:
      return fallback.Load();
    case Outcome::Failed:
      break;
  }
  notice("no keyring (" + item.why + "); using the token file");
  return fallback.Load();
}

sys::Status KeyringStore::Save(const SavedToken& t, const sys::Context& ctx) {
  auto written = writeItem(encodeSavedToken(t), ctx);
  if (written.outcome == Outcome::Done) {
    // The file must go: left behind, it would shadow the item.
    return fallback.Clear();
  }
  notice("no keyring (" + written.why + "); the token is kept in a 0600 file instead");
  return fallback.Save(t);
}

sys::Status KeyringStore::Clear() {
  auto deleted = deleteItem();
  if (deleted.outcome != Outcome::Failed) return fallback.Clear();
  notice("keyring delete: " + deleted.why);
  // The item may still hold a token that is revoked by now; a file holding no
  // token takes precedence over it at the next load.
  return fallback.Save(SavedToken{});
}

std::shared_ptr<KeyringStore> NewKeyringStore() {
  auto s = std::make_shared<KeyringStore>();
  s->fallback.Path = sys::joinPath({ConfigDir(), "desktop-token.json"});
  s->Security = sys::systemPath("/usr/bin/security");
  return s;
}

// ---------------------------------------------------------------- folders and profile

std::string ConfigDir() {
  if (std::string d = sys::envOr("VORNVALE_CONFIG_DIR"); !d.empty()) return d;
  if (std::string x = sys::envOr("XDG_CONFIG_HOME"); !x.empty()) return sys::joinPath({x, "vornvale"});
  return sys::joinPath({sys::envOr("HOME"), ".config", "vornvale"});
}

sys::Result<std::string> writeCLIProfile(std::string_view apiBase, std::string_view token, std::string_view email,
                                         bool isOperator, std::string_view caPath) {
  std::string name;
  auto saved = config::Update([&](config::File& file) {
    const bool topLevel = file.Token.empty() || file.Token == token;
    name = topLevel ? "default" : "desktop";
    config::Profile p = file.Get(name).value_or(config::Profile{});
    p.APIBase = std::string(apiBase);
    p.Token = std::string(token);
    p.Email = std::string(email);
    p.Operator = isOperator;
    if (!caPath.empty()) p.CACert = std::string(caPath);
    file.Set(name, p);
    if (!topLevel) file.Current = name;
    return sys::Status{};
  });
  if (!saved) return sys::fail(saved.error().wrap("saving the CLI profile"));
  return name;
}

}  // namespace vorn::agent
