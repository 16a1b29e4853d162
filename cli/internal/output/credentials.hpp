// No output shows a credential of the service's answers, in any form,
// unless the running command declares that showing it is its purpose (a
// secret the service shows once, one the user must type elsewhere), nor a
// secret its own command line carries. One rule for every form
// (text::shownValue): JSON leaves the members out, a key/value list their
// pairs, a cell the members of a record or list it shows compactly; every
// text (a cell, a value, a success line) withholds a credential assignment
// ("api_key=...") and replaces the invocation's secrets and the answer's own
// credential values, also URL- or base64-encoded. What is written is never
// searched afterwards: JSON stays JSON.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::output {

// Starts a command's output: `keys` are the credential members it prints on
// purpose (compared as text::credentialName compares them).
void ShowCredentials(const std::vector<std::string>& keys);

// The secrets the running invocation carries (its token, a --secret-key):
// no output shows them. AlsoHide adds one learnt later (the profile's token).
void HideSecrets(std::vector<std::string> own);
void AlsoHide(std::string secret);

// Whether a member named `key` is withheld from the running command's output:
// a credential it does not show on purpose.
bool Withheld(std::string_view key);

// Whether the pair `key` of a key/value listing drawn from `raw` is withheld.
// The key is a member's path in `raw` ("limits.tokens", "items.0.secret"):
// where it leads to a value, the pair is withheld as JSON withholds that
// member where it stands; elsewhere, by the whole key as a name holding a
// text.
bool WithheldPair(std::string_view key, const nlohmann::json* raw);
bool WithheldPair(std::string_view key, const nlohmann::ordered_json* raw);

// `v` as the running command shows it (text::shownValue with its
// declaration and its secrets); `parent`: the name of the member holding it.
nlohmann::json WithoutCredentials(const nlohmann::json& v, std::string_view parent = {});
nlohmann::ordered_json WithoutCredentials(const nlohmann::ordered_json& v, std::string_view parent = {});

// The credential values `raw` holds (but those shown on purpose), which no
// text drawn from it shows inside its words.
std::vector<std::string> SecretsOf(const nlohmann::json* raw);
std::vector<std::string> SecretsOf(const nlohmann::ordered_json* raw);

// `words` as the running command shows them: text::shownText with the
// invocation's secrets, its declaration and `held` (SecretsOf).
std::string ShownText(std::string_view words, std::span<const std::string> held);

}  // namespace vorn::output
