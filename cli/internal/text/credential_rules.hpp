// What the files of the credential rule share, and nothing else includes:
// the parts of a member's name, the names of a credential's record and of
// the secret it holds, the characters words are made of, and the search for
// an answer's own withheld values in its words. The rule's face is
// credential.hpp.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/text/credential.hpp"

namespace vorn::text::detail {

using Shown = ShownNames;

// The parts of a name, in lower case: split at every other character and
// where lower case turns upper ("secretAccessKey", "APIKey" -> api, key).
std::vector<std::string> parts(std::string_view name);

bool oneOf(std::string_view w, std::span<const std::string_view> set);

// A name a credential's record gives the secret it holds ("value", "pass",
// "basic" ...).
bool holdsSecret(std::string_view name);

// A member named "key" or "keys" alone: key material wherever it stands.
CredentialName keyName(std::string_view name);

// A credential's record or list, inside which its holders are secret.
bool recordName(std::string_view name);

inline bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool blank(char c) { return c == ' ' || c == '\t'; }

// An answer's own withheld values where its words quote them: those of a
// secret's shape, or one that is the whole text.
std::string hideHeld(std::string_view text, std::span<const std::string> held);

}  // namespace vorn::text::detail
