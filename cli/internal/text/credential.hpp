// Credentials in JSON and in texts: the one rule for which members hold a
// credential, leaving them out of a value by its structure, and replacing
// known secrets whole where someone else's text quotes them.
//
//   text::isCredential("aws_secret_access_key")            // true
//   text::isCredential("token_id")                         // false
//   text::withholds("tokens", 3)                           // false: a count
//   json shown = text::withoutCredentials(reply, {"token"}); // all but the declared token
//   std::string line = text::hideSecrets(detail, {token});   // "... (hidden) ..."
//   text::Secrets secrets({"token"}, {token});               // one invocation's
//   std::string said = secrets.words(detail);
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::text {

// What stands where a secret was.
inline constexpr std::string_view kHidden = "(hidden)";

// What a member's name says of its value. A name holds a credential when one
// of its parts (split at separators and where lower case turns upper:
// "secretAccessKey" is secret, access, key; "limits.tokens" is limits,
// tokens), in any letter case, is or ends in password(s), passwd, pwd,
// passphrase, secret(s), token(s), authorization, cookie(s) or
// credential(s) or passcode(s) ("smb_password", "accesstoken", "Set-Cookie"),
// or is bearer, jwt, session(s), sessionid, sid, psk, pin(s), otp(s) or auth;
// or is key(s) after secret, private, recovery, api, encryption, master,
// signing, hmac, shared or preshared ("aws_secret_access_key",
// "private_key_pem", "signing_key"); a numbered part counts as the part
// ("password2", "token0"); code(s) after recovery or backup ("recovery_code",
// "backup_codes"), or id(s) right after session(s) ("session_id",
// "sessionId"), or one word made so ("secretkey", "apikey",
// "recoverycodes"); or when the name is one of the texts that carry one
// ("env_file", "minio_setup_script"). A name that describes the credential
// holds none: a part after the last credential part names an id, kind,
// count, limit, moment, use, place, state, question, rule or protection of
// it ("token_id", "token_type", "token_count", "password_set_at",
// "tokens_used", "secret_arn", "authorization_url", "private_key_file",
// "secret_questions", "password_policy", "password_protected"), or a part
// before it asks or bounds it ("has_password", "is_secret", "max_tokens").
enum class CredentialName {
  None,  // no credential: "name", "token_id", "has_password", "access_key"
  One,   // one credential: "token", "tokenValue", "private_key_pem"
  Many,  // several, or a count of them: "tokens", "api_tokens", "secrets"
};
CredentialName credentialIn(std::string_view name);

// credentialIn(name) != None.
bool isCredential(std::string_view name);

using ShownNames = std::set<std::string, std::less<>>;

// Whether a member named `name` holding `v` is withheld, the one rule of
// what is left out: the text of a member named for secret material (or
// named "key" or "keys"), or a list carrying a text at any depth outside an
// object. A number, a true or false, a null and an object stay: a number or
// a flag named like a credential is a setting or a count ("pin_digits": 6,
// "tokens": 3), and each object withholds its own members by their names. A
// credential's value is never read as words: a passphrase looks like an
// error's message.
bool withholds(std::string_view name, const nlohmann::json& v);
bool withholds(std::string_view name, const nlohmann::ordered_json& v);
// The same of a member inside the member, or the list, named `parent`.
// Inside a record or a list named like a credential ("token": {...},
// "tokens": [{...}], "auth": {...}, "keys": [...]), at any depth, the
// members that hold the secret ("value", "key", "secret", "hash", "pass",
// "data", "basic" ...) are withheld too, and nothing else: its id, label,
// name, scopes, prefix, creator, state, dates and last address describe it.
// A holder's name also holds a credential where the two names make one
// ("recovery.key").
bool withholds(std::string_view parent, std::string_view name, const nlohmann::json& v);
bool withholds(std::string_view parent, std::string_view name, const nlohmann::ordered_json& v);

// A member name as declarations of what is shown compare it: lower case,
// without separators ("SMB-Password" and "smb_password" are one).
std::string credentialName(std::string_view name);

// `v` without the members `withholds` names, at any depth, lists included,
// but those whose credentialName is in `shown` (with a record's members,
// when the record's name is). `parent`: the name of the member that holds
// `v`, when it is one (a list printed in one cell). Everything else is kept
// as it is, in its order.
nlohmann::json withoutCredentials(const nlohmann::json& v, const ShownNames& shown = {}, std::string_view parent = {});
nlohmann::ordered_json withoutCredentials(const nlohmann::ordered_json& v, const ShownNames& shown = {},
                                          std::string_view parent = {});

// Whether withoutCredentials(v, shown, parent) leaves anything out.
bool carriesCredentials(const nlohmann::json& v, const ShownNames& shown = {}, std::string_view parent = {});
bool carriesCredentials(const nlohmann::ordered_json& v, const ShownNames& shown = {}, std::string_view parent = {});

// The texts (and numbers, as written, of a list it withholds) that
// withoutCredentials(v, shown) leaves out: the secrets a request body
// carries, or those an answer holds.
std::vector<std::string> credentialTexts(const nlohmann::json& v, const ShownNames& shown = {});
std::vector<std::string> credentialTexts(const nlohmann::ordered_json& v, const ShownNames& shown = {});

// Whether a member named `name` identifies or describes its object (its
// id, name, label, type, state, e-mail, dates): no words that quote a secret.
bool describes(std::string_view name);

// Whether a value has a secret's shape, and so is taken for one where an
// assignment or an answer's withheld value is looked for in other words:
// eight characters or more, no blank, not letters alone ("read", "github",
// "everyone" never are).
bool secretShaped(std::string_view value);

// Whether a value under a credential's name is a message rather than the
// credential: a sentence (words of prose with a blank between them: "must
// be 12 characters or more") or one word of letters alone shorter than 16
// ("required"). "correct horse batteryQ staple", "AbCdEfGhIjKlMnOpQrStUvWx"
// and "hunter22" are not.
bool credentialMessage(std::string_view value);

// Whether a value under a credential's name is withheld: eight characters
// or more that are no message (credentialMessage).
bool credentialValueShaped(std::string_view value);

// `text` with every occurrence of each of `secrets` (the invocation's own,
// known exactly; empty ones ignored) replaced whole by kHidden, longer
// secrets first, so that a secret that begins another never leaves the
// other's tail behind. A secret occurs as given, also as its characters
// grouped by dashes, blanks or line breaks, however many or few
// ("ABCDEFGHJK" written "ABCDE-FGHJK", "abc-def" written "abcdef", a token
// wrapped over two lines), and as a URL's query, base64 or hexadecimal
// (either case) writes it ("k3y%2Bx", "azN5K3g=", "6b33792b78"). An
// occurrence run together with a letter or digit on either side is part of
// another word and stays. A secret of fewer than eight characters is
// replaced only where it is the whole text: a shorter one could be any
// word or number, and hiding those would say what it is.
std::string hideSecrets(std::string_view text, std::span<const std::string> secrets);

// hideSecrets in every text of `v` (member names included).
void hideSecretsIn(nlohmann::json& v, std::span<const std::string> secrets);

// `words` with the value of every assignment of a credential's name
// withheld where the value has a secret's shape ("api_key=sk_1a2b3c4d" ->
// "api_key=(hidden)", "password: hunter22x", "token=x&", "api_key =>
// ...", "\"secret\": \"s3cr3t-v4lue\"", "token%3Dx" inside a URL-encoded
// parameter, "Authorization: Bearer x" and "Bearer x" alone keep the
// scheme), and a basic credential after its scheme ("Basic dXNlcjpwYXNz");
// but those of the names in `shown` and a count of credentials ("tokens:
// 3"). "password: must be 12 characters", "CI token: github", "\"password\":
// \"is required\"" are words, and so is what describes an object quoted as
// JSON writes a member ("\"label\": \"api_key=rotation-2026\"").
std::string withoutAssignments(std::string_view words, const ShownNames& shown = {});

// What a text shows by its structure alone, the rule of the service's
// steps (titles, notes, commands to run, which are pasted as written) and
// of what describes an object (a label, a name): every private key by its
// armour (each "-----BEGIN ... PRIVATE KEY...-----" block through its END
// line, OpenPGP's "PRIVATE KEY BLOCK" too, and a PuTTY key file's private
// lines), a URL's password ("https://user:(hidden)@host") unless `shown`
// holds "password", hideSecrets of `secrets` (the invocation's own) and
// the values of `held` (an answer's own withheld values) of a secret's
// shape, or where one is the whole text. No assignment is guessed.
std::string knownText(std::string_view words, std::span<const std::string> secrets, const ShownNames& shown = {},
                      std::span<const std::string> held = {});

// The one filter of words someone else wrote (a service's detail, a
// refusal, a note, a success text): knownText, then withoutAssignments.
std::string shownText(std::string_view words, std::span<const std::string> secrets, const ShownNames& shown = {},
                      std::span<const std::string> held = {});

// `v` as any output shows it: withoutCredentials(v, shown, parent), every
// text of it through shownText with `own` and, held, the answer's own
// credential values (credentialTexts), but those under a member in `shown`,
// which are shown whole, and the texts of a member that describes its
// object (a label, a name), which go through knownText with `own` alone;
// member names alike.
nlohmann::json shownValue(const nlohmann::json& v, const ShownNames& shown = {}, std::span<const std::string> own = {},
                          std::string_view parent = {});
nlohmann::ordered_json shownValue(const nlohmann::ordered_json& v, const ShownNames& shown = {},
                                  std::span<const std::string> own = {}, std::string_view parent = {});

// The secrets of one invocation, the one rule every writer of its output
// goes through: the credential members its command shows on purpose (a
// token shown once, the export's link, the CHAP secret), and the secrets it
// carries itself (its token, a --secret-key, a passphrase), which no text
// shows. Built once per invocation; `add` takes one learnt later (the
// profile's token).
class Secrets {
 public:
  Secrets() = default;
  // `steps`: the members of its answers that are the service's steps
  // (titles, notes, commands to run), which withhold by structure alone.
  Secrets(const std::vector<std::string>& shown, std::vector<std::string> own,
          const std::vector<std::string>& steps = {});

  void add(std::string secret);

  const ShownNames& shown() const { return shown_; }
  std::span<const std::string> own() const { return own_; }
  // Whether the member `name` is shown on purpose.
  bool shows(std::string_view name) const { return shown_.contains(credentialName(name)); }

  // `v` as every output shows it: shownValue with this declaration and
  // these secrets; `parent`: the name of the member holding it.
  nlohmann::json value(const nlohmann::json& v, std::string_view parent = {}) const;
  nlohmann::ordered_json value(const nlohmann::ordered_json& v, std::string_view parent = {}) const;
  // `words` as every output shows them: shownText with these secrets, this
  // declaration and `held` (an answer's own credentialTexts).
  std::string words(std::string_view words, std::span<const std::string> held = {}) const;
  // The service's steps, or what describes an object, as every output
  // shows them: knownText with these secrets, this declaration and `held`.
  std::string known(std::string_view words, std::span<const std::string> held = {}) const;
  // An error's text, which ends with `ruled` (the words of the service
  // already through this rule where they were read: an error answer's
  // detail, a refusal's words), or with nothing known so: `words` over the
  // rest, `known` over `ruled`, which is never guessed at twice.
  std::string quoting(std::string_view text, std::string_view ruled) const;
  // The credential texts of `v` that are not shown on purpose.
  std::vector<std::string> heldIn(const nlohmann::json& v) const { return credentialTexts(v, shown_); }
  std::vector<std::string> heldIn(const nlohmann::ordered_json& v) const { return credentialTexts(v, shown_); }

 private:
  ShownNames shown_;
  ShownNames steps_;
  std::vector<std::string> own_;
};

}  // namespace vorn::text
