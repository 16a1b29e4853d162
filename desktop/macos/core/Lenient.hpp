// Lenient access to agent replies: replies stay untyped (nlohmann::json), and
// a value of the wrong shape reads as an empty one, never as an error.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/text/json.hpp"

namespace vornvale {

using Json = nlohmann::json;
using JsonList = std::vector<Json>;

// The value read as an object: itself when it is one, else an empty object.
Json asObject(const Json* v);
inline Json asObject(const Json& v) { return asObject(&v); }
// The value read as a list of objects: an element that is not an object
// becomes an empty object; a value that is not a list gives an empty list.
JsonList asObjectList(const Json* v);
inline JsonList asObjectList(const Json& v) { return asObjectList(&v); }

}  // namespace vornvale
