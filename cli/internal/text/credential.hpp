// Credentials in JSON and in texts: the one rule for which members hold a
// credential, leaving them out of a value by its structure, and replacing
// known secrets whole where someone else's text quotes them.
//
//   text::isCredential("aws_secret_access_key")            // true
//   text::isCredential("token_id")                         // false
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

// Whether a member named `name` holds a credential, by the parts of its name
// (split at separators and where lower case turns upper: "secretAccessKey"
// is secret, access, key), in any letter case: its last part is or ends in
// password(s), passwd, passphrase, secret(s), token(s), authorization,
// cookie(s) or credential(s) ("smb_password", "accesstoken", "tokens",
// "Set-Cookie"); or it is key(s) after secret, private, recovery, api,
// encryption or master ("aws_secret_access_key", "api_key"), or one word
// made so ("secretkey", "apikey"); or it is a text that carries one
// ("env_file", "minio_setup_script"). What describes a credential is none
// ("token_id", "tokens_used", "password_set_at", "access_key", "public_key").
bool isCredential(std::string_view name);

// A member name as declarations of what is shown compare it: lower case,
// without separators ("SMB-Password" and "smb_password" are one).
std::string credentialName(std::string_view name);

// `v` without its credential members, at any depth, lists included, but those
// whose credentialName is in `shown`. A credential member is left out when its
// value is a text or a number, or a list holding one at any depth; a true or
// false, a null and an object stay, each object withholding its own members
// by their names. Everything else is kept as it is, in its order.
nlohmann::json withoutCredentials(const nlohmann::json& v, const std::set<std::string, std::less<>>& shown = {});
nlohmann::ordered_json withoutCredentials(const nlohmann::ordered_json& v,
                                          const std::set<std::string, std::less<>>& shown = {});

// Whether withoutCredentials(v, shown) leaves anything out.
bool carriesCredentials(const nlohmann::json& v, const std::set<std::string, std::less<>>& shown = {});
bool carriesCredentials(const nlohmann::ordered_json& v, const std::set<std::string, std::less<>>& shown = {});

// The texts (and numbers, as written) that withoutCredentials(v) leaves out:
// the secrets a request body carries.
std::vector<std::string> credentialTexts(const nlohmann::json& v);

// `text` with every occurrence of each of `secrets` (empty ones ignored)
// replaced whole by kHidden, longer secrets first, so that a secret that
// begins another never leaves the other's tail behind. An occurrence run
// together with a letter or digit on either side is part of another word
// and stays.
std::string hideSecrets(std::string_view text, std::span<const std::string> secrets);

// hideSecrets in every text of `v` (member names included).
void hideSecretsIn(nlohmann::json& v, std::span<const std::string> secrets);

}  // namespace vorn::text
