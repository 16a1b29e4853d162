// No output shows a credential from the service's answers, in any form and
// on either stream, unless the running command declares that showing it is
// its purpose (a secret the service shows once, one the user must type
// elsewhere). Every answer is withheld as it is decoded (api's answer
// observer, the agent's replies); the printer leaves credential members out
// of the JSON it prints, and everything written through this module (the
// printer, Write, Escape's callers) reads "(hidden)" for a withheld text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::output {

// Whether a member named `key` holds a credential. Keys are compared without
// regard to case or separators ("Secret_Key", "secretAccessKey",
// "SESSION-TOKEN") and whole: "token" and keys ending in "token", "password"
// or "secret" ("session_token", "smb_password", "client_secret");
// "secret_key", "secret_access_key", "recovery_key", "private_key",
// "api_key"; and the texts that carry one ("env_file", "minio_setup_script").
// "tokens_used" and "token_id" are not.
bool IsCredential(std::string_view key);

// Starts a command's output: `keys` are the credential members it prints on
// purpose, and nothing is withheld yet.
void ShowCredentials(const std::vector<std::string>& keys);

// Withholds the credentials in `answer` (the text of every credential member
// not shown on purpose, at any depth): from now on each of them that is 8
// characters or longer reads "(hidden)" in everything written through this
// module.
void Withhold(const nlohmann::json& answer);

// `v` without its credential members (at any depth), but those shown on purpose.
nlohmann::json WithoutCredentials(const nlohmann::json& v);
nlohmann::ordered_json WithoutCredentials(const nlohmann::ordered_json& v);

// `text` with every withheld credential replaced by "(hidden)".
std::string Mask(std::string_view text);

}  // namespace vorn::output
