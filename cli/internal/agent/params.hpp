// Lenient readers of request parameters (and of the service's replies), shared
// by every local method: they never fail, a missing or wrong-typed value reads
// as 0 or the empty text (numbers: text::jint; objects: text::objectOf).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/internal/text/url.hpp"

namespace vorn::agent {

using json = nlohmann::json;

// Text of a member (a parameter, a field of a reply): absent or null reads as
// ""; text unchanged; anything else in its plain text form (text::jtext: true/
// false, numbers in their shortest decimal form with whole numbers written as
// integers, lists and objects as compact JSON). `params` that is not an object
// reads as empty.
std::string memberText(const json& params, std::string_view key);

// The volume a request names: its `volume_id` as the service writes ids, a
// whole number or its digits (7, 7.0, "7", "07": text::volumeIdOf), the same
// id the path of a forwarded method takes; 0 for anything else.
std::int64_t volumeIdParam(const json& params);

// A value escaped as one path segment: every byte is percent-encoded except
// letters, digits and - _ . ~ $ & + : = @.
using text::escapeSegment;

}  // namespace vorn::agent
