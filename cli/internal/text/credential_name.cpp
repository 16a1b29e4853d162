// Which member names hold a credential: a name's parts, the words that
// name secret material, and the words that only describe it.
#include "cli/internal/text/credential.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/credential_rules.hpp"

namespace vorn::text {
namespace detail {

bool isLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isWordChar(char c) { return isLower(c) || isUpper(c); }

// The parts of a name, in lower case: split at every other character and
// where lower case turns upper ("secretAccessKey", "APIKey" -> api, key).
std::vector<std::string> parts(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  auto cut = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    if (!isWordChar(c)) {
      cut();
      continue;
    }
    if (isUpper(c) && i > 0) {
      const char prev = name[i - 1];
      const bool nextLower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      if (isLower(prev) || (isUpper(prev) && nextLower)) cut();
    }
    cur += asciiLower(c);
  }
  cut();
  return out;
}

// Parts that are or end in a credential ("smbpassword", "accesstoken").
constexpr std::array<std::string_view, 17> kNouns = {
    "password", "passwords", "passwd", "pwd", "passphrase", "secret", "secrets", "token", "tokens",
    "authorization", "cookie", "cookies", "credential", "credentials", "apikey", "passcode", "passcodes",
};
// Parts that are one only as they stand ("obsession" is not a session, nor
// "spin" a PIN): a session, a pre-shared key, a PIN, a one-time password,
// and the "user:password" of basic authentication.
constexpr std::array<std::string_view, 13> kWords = {"bearer", "jwt",  "session", "sessions", "sessionid", "sessionids",
                                                     "sid",    "psk",  "pin",     "pins",     "otp",       "otps",
                                                     "auth"};
constexpr std::array<std::string_view, 10> kKeyKinds = {"secret",  "private", "recovery", "api",    "encryption",
                                                        "master",  "signing", "hmac",     "shared", "preshared"};
// Codes that stand in for a password ("recovery_code", "backup_codes").
constexpr std::array<std::string_view, 2> kCodeKinds = {"recovery", "backup"};
constexpr std::array<std::string_view, 2> kCarriers = {"envfile", "miniosetupscript"};
// After the credential: an id, kind, count, limit, moment, use, place or
// state of it ("token_id", "tokens_used", "password_set_at", "secret_arn",
// "private_key_file").
constexpr std::array<std::string_view, 53> kAbout = {
    "id",    "ids",    "type",  "kind",   "count",   "limit",  "max",    "min",   "at",
    "used",  "expires", "expiry", "ttl",  "source",  "arn",    "url",    "file",  "path",
    "name",  "label",  "state", "status", "set",     "length", "fingerprint", "version",
    // What is asked of it, its rules, and whether something is behind one
    // ("secret_questions", "password_policy", "password_protected").
    "question", "questions", "policy", "policies", "rule", "rules", "protected",
    // How it is used ("auth_method", "auth_mode", "auth_provider").
    "method", "methods", "mode", "scheme", "provider", "providers",
    // Its settings: how long it lasts, how it is made, whether it is on
    // ("session_timeout", "token_lifetime_days", "pin_digits", "otp_enabled").
    "timeout", "timeouts", "lifetime", "days", "hours", "minutes", "seconds", "digits", "enabled", "disabled",
    "required", "duration", "interval", "age",
};
// Before it: a question or a bound ("has_password", "max_tokens").
constexpr std::array<std::string_view, 6> kAsking = {"has", "is", "num", "max", "min", "total"};

bool oneOf(std::string_view w, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool keyWord(std::string_view w) { return w == "key" || w == "keys"; }
bool codeWord(std::string_view w) { return w == "code" || w == "codes"; }
bool sessionWord(std::string_view w) { return w == "session" || w == "sessions"; }
bool idWord(std::string_view w) { return w == "id" || w == "ids"; }

// A part without the digits that number it ("password2", "token0").
std::string_view unnumbered(std::string_view w) {
  std::size_t end = w.size();
  while (end > 0 && w[end - 1] >= '0' && w[end - 1] <= '9') --end;
  return end == 0 ? w : w.substr(0, end);
}

// Whether words[i] names a credential, given the words before it.
bool credentialPart(const std::vector<std::string>& words, std::size_t i) {
  const std::string_view w = unnumbered(words[i]);
  for (std::string_view noun : kNouns)
    if (w.ends_with(noun)) return true;
  if (oneOf(w, kWords)) return true;
  if (keyWord(w)) {
    for (std::size_t j = 0; j < i; j++)
      if (oneOf(words[j], kKeyKinds)) return true;
    return false;
  }
  if (codeWord(w)) {
    for (std::size_t j = 0; j < i; j++)
      if (oneOf(words[j], kCodeKinds)) return true;
    return false;
  }
  // One word made of a kind and a key or code: "secretkey", "privatekeys",
  // "recoverycodes".
  for (std::string_view end : {"key", "keys"})
    if (w.size() > end.size() && w.ends_with(end))
      for (std::string_view kind : kKeyKinds)
        if (w.starts_with(kind)) return true;
  for (std::string_view end : {"code", "codes"})
    if (w.size() > end.size() && w.ends_with(end))
      for (std::string_view kind : kCodeKinds)
        if (w.starts_with(kind)) return true;
  // A session's id is what signs the session in ("session_id", "sessionId").
  if (idWord(w) && i > 0 && sessionWord(words[i - 1])) return true;
  return false;
}


// The names a credential's record gives the secret it holds ("token":
// {"value": ...}, "credentials": [{"pass": ...}], "auth": {"basic": ...}).
// Nothing else of such a record is secret: its id, label, name, scopes,
// prefix, creator, state, dates and last address describe it.
constexpr std::array<std::string_view, 13> kHolders = {"value", "values", "key",   "keys",   "pass",
                                                       "secret", "secrets", "hash", "hashes", "data",
                                                       "plain",  "basic",  "digest"};

bool holdsSecret(std::string_view name) { return oneOf(credentialName(name), kHolders); }

// A member named "key" or "keys" alone holds key material wherever it stands
// ("s3": {"key": ...}); a name that only has a key in it ("access_key",
// "key_type") is no credential.
CredentialName keyName(std::string_view name) {
  const std::string bare = credentialName(name);
  if (bare == "key") return CredentialName::One;
  if (bare == "keys") return CredentialName::Many;
  return CredentialName::None;
}

// Whether a member named `name` is a credential's record or list, inside
// which its holders are secret.
bool recordName(std::string_view name) { return isCredential(name) || keyName(name) != CredentialName::None; }

}  // namespace detail

using namespace detail;

CredentialName credentialIn(std::string_view name) {
  if (oneOf(credentialName(name), kCarriers)) return CredentialName::One;
  const auto words = parts(name);
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < words.size(); i++)
    if (credentialPart(words, i)) last = i;
  if (!last) return CredentialName::None;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > *last && oneOf(words[i], kAbout)) return CredentialName::None;
    if (i < *last && oneOf(words[i], kAsking)) return CredentialName::None;
  }
  return unnumbered(words[*last]).ends_with('s') ? CredentialName::Many : CredentialName::One;
}

bool isCredential(std::string_view name) { return credentialIn(name) != CredentialName::None; }

std::string credentialName(std::string_view name) {
  std::string bare;
  for (char c : name)
    if (isWordChar(c)) bare += asciiLower(c);
  return bare;
}

}  // namespace vorn::text
