// Credentials in JSON and in texts: the one rule for which members hold a
// credential, leaving them out of a value by its structure, and replacing
// known secrets whole where someone else's text quotes them.
//
//   text::isCredential("aws_secret_access_key")            // true
//   text::isCredential("token_id")                         // false
//   text::withholds("tokens", 3)                           // false: a count
//   json shown = text::withoutCredentials(reply, {"token"}); // all but the declared token
//   std::string line = text::hideSecrets(detail, {token});   // "... (hidden) ..."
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

// Whether a credential's member that holds words is shown: an error's field
// message ("password": "must be 12 characters or more") is, where the
// caller reads an error's detail.
enum class Messages { Withheld, Shown };

// Whether a member named `name` holding `v` is withheld, the one rule of
// what is left out: a credential's text, a list carrying a text or a number
// at any depth outside an object, or a number, except under a name of Many,
// where a number counts the credentials ("tokens": 3, "secrets": 0). A true
// or false, a null and an object stay (each object withholds its own
// members by their names).
bool withholds(std::string_view name, const nlohmann::json& v);
bool withholds(std::string_view name, const nlohmann::ordered_json& v);
// The same of a member inside the member, or the list, named `parent`: a
// generic name ("value", "key", "pass", "secret", "data") holds a credential
// there when the parent is named like one ("token.value", "tokens[].value",
// "credentials[].pass") or the two names make one ("recovery.key"); the
// record's other members (ids, labels, dates, counts) stay. A text that is a
// URL whose query carries a credential's name ("...?token=...") is withheld
// under any name.
bool withholds(std::string_view parent, std::string_view name, const nlohmann::json& v);
bool withholds(std::string_view parent, std::string_view name, const nlohmann::ordered_json& v);

// Whether `v` is a message: a text of words ("expired, sign in again"), or a
// list of them, never a secret's shape ("Tr0ub4dor&3", "u:secret").
bool isMessage(const nlohmann::json& v);

// A member name as declarations of what is shown compare it: lower case,
// without separators ("SMB-Password" and "smb_password" are one).
std::string credentialName(std::string_view name);

// `v` without the members `withholds` names, at any depth, lists included,
// but those whose credentialName is in `shown` (a record's generic secret
// with its record's name), and, with Messages::Shown, those holding a
// message. Everything else is kept as it is, in its order.
nlohmann::json withoutCredentials(const nlohmann::json& v, const std::set<std::string, std::less<>>& shown = {},
                                  Messages messages = Messages::Withheld);
nlohmann::ordered_json withoutCredentials(const nlohmann::ordered_json& v,
                                          const std::set<std::string, std::less<>>& shown = {},
                                          Messages messages = Messages::Withheld);

// Whether withoutCredentials(v, shown) leaves anything out.
bool carriesCredentials(const nlohmann::json& v, const std::set<std::string, std::less<>>& shown = {});
bool carriesCredentials(const nlohmann::ordered_json& v, const std::set<std::string, std::less<>>& shown = {});

// The texts (and numbers, as written) that withoutCredentials(v, {},
// messages) leaves out: the secrets a request body carries, or those an
// answer holds (its messages aside).
std::vector<std::string> credentialTexts(const nlohmann::json& v, Messages messages = Messages::Withheld);

// `text` with every occurrence of each of `secrets` (empty ones ignored)
// replaced whole by kHidden, longer secrets first, so that a secret that
// begins another never leaves the other's tail behind. A secret occurs as
// given, and also as its characters grouped by dashes or spaces, however
// many or few ("ABCDEFGHJK" written "ABCDE-FGHJK", "abc-def" written
// "abcdef"). An occurrence run together with a letter or digit on either
// side is part of another word and stays.
std::string hideSecrets(std::string_view text, std::span<const std::string> secrets);

// hideSecrets in every text of `v` (member names included).
void hideSecretsIn(nlohmann::json& v, std::span<const std::string> secrets);

}  // namespace vorn::text
