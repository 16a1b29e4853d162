// JSON as the system writes and reads it.
//
// Writing: decoded objects (nlohmann::json, a std::map) come out with their
// keys in ascending byte order, our own records (nlohmann::ordered_json) in
// the order they were built. Integers keep their exact digits (64-bit ids are
// never rounded through a double); doubles are written in the shortest form,
// whole ones without a decimal point (formatJSONNumber). Strings escape \"
// \\ \b \f \n \r \t, other controls as \u00XX, U+2028/U+2029 as \u2028/\u2029,
// each invalid UTF-8 byte as \ufffd, and <, >, & only with escapeHTML.
//
// Reading is lenient: invalid UTF-8 and lone surrogate escapes inside strings
// become U+FFFD, and nothing throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vorn::text {

struct JSONStyle {
  int indent = 2;           // 0: compact one-line form; n > 0: n spaces per level
  bool escapeHTML = false;  // write <, >, & as \u003c, \u003e, \u0026
};

// The JSON text of v, with no trailing newline. Indented form puts each
// member and element on its own line; empty objects and arrays stay {} and
// []. Non-finite doubles and binary values are written as null.
std::string encodeJSON(const nlohmann::json& v, JSONStyle style = {});
std::string encodeJSON(const nlohmann::ordered_json& v, JSONStyle style = {});

// The same, appended to out.
void appendJSON(std::string& out, const nlohmann::json& v, JSONStyle style = {});
void appendJSON(std::string& out, const nlohmann::ordered_json& v, JSONStyle style = {});

// s as a JSON string literal (quotes included), escaped as above.
std::string quoteJSON(std::string_view s, bool escapeHTML = false);

// Parses one JSON document (surrounding white space allowed). Invalid UTF-8
// bytes in strings (one U+FFFD per byte) and unpaired \uD800-\uDFFF escapes
// read as U+FFFD; "-0" stays a negative zero. It refuses numbers beyond the
// double range (1e400), and nesting deeper than 512 levels, as the agent does:
// every later walk of a value (printing, flattening, copying) recurses once a
// level, and a thread's stack must hold that. Returns nullopt for anything
// that is not JSON; never throws.
std::optional<nlohmann::json> parseJSON(std::string_view text);

// One member of a reply, read without checks at each step. They never throw.
//   findMember: the member `key` of obj, or nullptr when obj is no object or
//               has no such member.
//   memberOf:   the same as a value: null when absent (the reference lives as
//               long as obj, or for ever).
//   objectOf:   the value (or the member `key` of obj) when it is an object,
//               else an empty object. A temporary is returned by value.
const nlohmann::json* findMember(const nlohmann::json& obj, std::string_view key);
const nlohmann::json& memberOf(const nlohmann::json& obj, std::string_view key);
nlohmann::json memberOf(nlohmann::json&& obj, std::string_view key);
const nlohmann::json& objectOf(const nlohmann::json& v);
nlohmann::json objectOf(nlohmann::json&& v);
const nlohmann::json& objectOf(const nlohmann::json& obj, std::string_view key);
nlohmann::json objectOf(nlohmann::json&& obj, std::string_view key);
// A reply that may be absent (no body): its object, else an empty object.
const nlohmann::json& objectOf(const std::optional<nlohmann::json>& v);

// Lenient readers of one member of an object. A value that is not an
// object, a missing key, null or a value of another kind reads as the
// empty text, 0 or false; they never throw.
//   jstr:  a string member, else "".
//   jnum:  a number member as a double, else 0.
//   jint:  a number member as a 64-bit integer: integers exactly (above
//          INT64_MAX saturating), doubles cut toward zero and saturating
//          (NaN gives 0); else 0.
std::string jstr(const nlohmann::json& obj, std::string_view key);
double jnum(const nlohmann::json& obj, std::string_view key);
std::int64_t jint(const nlohmann::json& obj, std::string_view key);

// The spellings of yes and no a reader of a flag accepts; each takes those
// of the one before it too.
enum class Spellings {
  Boolean,  // the JSON values true and false
  Numbers,  // and the numbers 1 and 0
  Words,    // and the texts "true", "yes", "1", "false", "no", "0" in any case
};

// The one reader of "is it yes": true or false when `v` says so in one of
// the `accepted` spellings; nullopt for anything else (null, a missing
// member, another number or text, a list, an object). A caller that treats
// the unknown as no says so with value_or(false).
//   flag(json(true), Spellings::Boolean)    -> true
//   flag(json(1), Spellings::Boolean)       -> nullopt
//   flag(json(1), Spellings::Numbers)       -> true
//   flag(json("No"), Spellings::Words)      -> false
std::optional<bool> flag(const nlohmann::json& v, Spellings accepted);
// The same of obj[key] (nullopt when obj is no object or lacks the key).
std::optional<bool> flag(const nlohmann::json& obj, std::string_view key, Spellings accepted);

// The account's operator flag, `is_admin` of a record (a whoami or enrolment
// reply, the saved token, the agent's status): the JSON values true and
// false only; nullopt for anything else or when missing. Where it decides
// something, only true makes an operator: value_or(false).
std::optional<bool> adminFlag(const nlohmann::json& record);

// A value as plain text: a string as it is, an integer in its exact digits,
// a double as formatNumber gives it (3.0 -> "3", 0.5 -> "0.5"), a boolean as
// "true"/"false", null (or a discarded value) as "", an object or array as
// its compact JSON. (The printer's cells show booleans as yes/no; that is
// the printer's own rule.)
std::string jtext(const nlohmann::json& v);

// The strict reader of a whole number for an integer field: v when it is a
// JSON integer that T can hold; nullopt for any other kind of value, a number
// written with a fraction or an exponent, or one outside T's range (2^64-1 is
// no int64, -1 no unsigned).
template <std::integral T>
std::optional<T> intValue(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (!std::in_range<T>(i)) return std::nullopt;
    return static_cast<T>(i);
  }
  return std::nullopt;
}

}  // namespace vorn::text
