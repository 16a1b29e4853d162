// Lenient readers of request parameters (and of the service's replies), shared
// by every local method: they never fail, a missing or wrong-typed value reads
// as 0 or the empty text (objects: text::objectOf).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/internal/text/url.hpp"

namespace vorn::agent {

using json = nlohmann::json;

// Number of a parameter: an integer unchanged; a fraction truncated toward zero
// (clamped to the 64-bit range); anything else (absent, null, text, boolean,
// list, object) reads as 0. `params` that is not an object reads as empty.
int64_t numberOf(const json& params, std::string_view key);

// Text of a parameter: absent or null reads as ""; text unchanged; anything
// else in its plain text form (plainText).
std::string textOf(const json& params, std::string_view key);

// The plain text form of a value: text unchanged, true/false, numbers in their
// shortest decimal form with whole numbers written as integers (1000000, not
// 1e+06), null as "", lists and objects as compact JSON.
std::string plainText(const json& v);

// A value escaped as one path segment: every byte is percent-encoded except
// letters, digits and - _ . ~ $ & + : = @.
using text::escapeSegment;

}  // namespace vorn::agent
