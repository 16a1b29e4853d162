// No output shows a credential member of the service's answers, in any form,
// unless the running command declares that showing it is its purpose (a
// secret the service shows once, one the user must type elsewhere). The
// printer withholds them by the answer's structure (text::isCredential, at
// any depth): JSON leaves the members out, a key/value list their pairs, a
// cell the members of an object it shows. Nothing written is searched for
// secrets afterwards, so what is printed stays as it was built: JSON stays
// JSON, and a name that equals some secret prints whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::output {

// Starts a command's output: `keys` are the credential members it prints on
// purpose (compared as text::credentialName compares them).
void ShowCredentials(const std::vector<std::string>& keys);

// Whether a member named `key` is withheld from the running command's output:
// a credential it does not show on purpose.
bool Withheld(std::string_view key);

// Whether the pair `key` of a key/value listing drawn from `raw` is withheld.
// The key is a member's path in `raw` ("limits.tokens", "items.0.secret"):
// where it leads to a value, the pair is withheld as JSON withholds that
// member (text::withholds, by the name of the member, the last part of the
// path that is not a list's index); elsewhere, by the whole key as a name
// holding a text.
bool WithheldPair(std::string_view key, const nlohmann::json* raw);
bool WithheldPair(std::string_view key, const nlohmann::ordered_json* raw);

// `v` without the members Withheld names (text::withoutCredentials).
nlohmann::json WithoutCredentials(const nlohmann::json& v);
nlohmann::ordered_json WithoutCredentials(const nlohmann::ordered_json& v);

// Whether WithoutCredentials(v) leaves anything out.
bool CarriesCredentials(const nlohmann::json& v);
bool CarriesCredentials(const nlohmann::ordered_json& v);

}  // namespace vorn::output
