// The bundle's own JSON writer and the raw-value helpers of its reader.
//
// Rules of the bundle files (vorn-export.json, index.jsonl, keycheck records):
// members in declared order, "<", ">" and "&" inside strings written as
// \u003c, \u003e and \u0026 (also U+2028 and U+2029 as \u2028, \u2029), other
// control characters as \b \f \n \r \t or \u00XX, invalid UTF-8 replaced by
// U+FFFD. Raw values embedded in a record are compacted with the same escaping
// and re-indented with the rest, their number texts copied as they stand.
// This is not the printer's encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/sys/error.hpp"

namespace vorn::exports::json {

// Appends `s` as a JSON string (quotes included) with the rules above;
// without escapeHTML, "<", ">" and "&" stay as they are (the printer's form).
void appendString(std::string& out, std::string_view s, bool escapeHTML = true);

// A compact JSON writer; commas and colons are placed by the writer.
class Writer {
 public:
  explicit Writer(bool escapeHTML = true) : escapeHTML_(escapeHTML) {}
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view v);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void boolean(bool v);
  // A raw JSON value, validated and compacted (with the escaping above).
  sys::Status raw(std::string_view value);

  // Members; the *OmitEmpty forms write nothing for "" or 0.
  void member(std::string_view k, std::string_view v) { key(k), string(v); }
  void member(std::string_view k, const char* v) { member(k, std::string_view(v)); }
  void member(std::string_view k, std::int64_t v) { key(k), integer(v); }
  void memberU(std::string_view k, std::uint64_t v) { key(k), unsignedInteger(v); }
  void memberOmitEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) member(k, v);
  }
  void memberOmitEmpty(std::string_view k, std::int64_t v) {
    if (v != 0) member(k, v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  bool escapeHTML_ = true;
  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};

// Validates `value` as one JSON value and returns it compacted (white space
// outside strings removed, strings re-escaped only where the rules above ask;
// "<", ">" and "&" only with escapeHTML).
sys::Result<std::string> compact(std::string_view value, bool escapeHTML = true);

// Indents compact JSON: a line break and prefix + indent × depth after "{",
// "[" and ",", ": " after a member name; empty objects and arrays stay {} and [].
std::string indent(std::string_view compactJSON, std::string_view prefix, std::string_view indentBy);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string sanitizeUTF8(std::string_view s);

// The top-level members of a JSON object text, each name decoded and each value
// as its raw text (untouched). A name that occurs twice keeps its last value.
sys::Result<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view object);

}  // namespace vorn::exports::json
