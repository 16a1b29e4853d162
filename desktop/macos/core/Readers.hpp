// Readers of reply values as text and numbers: a missing or mistyped value
// reads as the empty text or 0.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/macos/core/Lenient.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/whose.hpp"

namespace vornvale {

// Display text of a reply value: absent or null give ""; a string is itself;
// a number without a fraction gives its 64-bit integer in decimal (booleans
// read as 1 and 0), one with a fraction its shortest round-trip decimal;
// arrays and objects their compact JSON.
QString str(const Json* v);
inline QString str(const Json& v) { return str(&v); }
inline QString str(const Json& obj, std::string_view key) { return str(vorn::text::findMember(obj, key)); }
// The same text as UTF-8 bytes (for comparisons in Unicode code-point order).
std::string strUtf8(const Json* v);

// Signed 64-bit integer of a reply value: a number with its fraction cut
// toward zero (saturating at the 64-bit limits), else `str` of it read as an
// optional sign and decimal digits; anything else gives 0.
std::int64_t num(const Json* v);
inline std::int64_t num(const Json& v) { return num(&v); }
inline std::int64_t num(const Json& obj, std::string_view key) { return num(vorn::text::findMember(obj, key)); }
// A volume's id in a reply or a record: read as `vorn` and the agent read
// one (vorn::text::volumeIdOf: a whole number or its digits); anything else
// is 0, which names no volume.
std::int64_t idOf(const Json& obj, std::string_view key);
// A reply number as a double, for sizes and sums that may pass the signed
// 64-bit range: a number as it stands (an unsigned one up to 2^64 keeps its
// magnitude), else `num` of it. Never wraps.
double numReal(const Json* v);
inline double numReal(const Json& obj, std::string_view key) { return numReal(vorn::text::findMember(obj, key)); }

}  // namespace vornvale
