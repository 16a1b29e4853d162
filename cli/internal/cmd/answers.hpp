// The ways of printing the service's generic replies, and the readers that
// take texts, ids and lists out of them.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/api/client.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/sys/error.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

using json = nlohmann::json;
// Every read of the service states the shape it expects of the answer.
using api::Shape;
using api::Type;

struct app;

// The compact JSON text of v.
std::string jsonMarshal(const json& v);

// Re-reads a generic value as T (the value's JSON decoded into T); the
// decoder's complaint as the error.
template <class T>
sys::Status reDecode(const json& v, T& out) {
  try {
    out = v.get<T>();
  } catch (const std::exception& e) {
    return sys::fail(e.what());
  }
  return {};
}

// Prints a reply's "output" (or "raw") text, the whole reply as the raw
// value; a reply without either prints as JSON whatever the format.
sys::Status textResult(app& a, const std::optional<json>& reply);
sys::Status textResult(const output::Printer& p, const std::optional<json>& reply);
// textResult of the answer to a change: an answer that says nothing (none,
// null, {}) is the change done, shown as `line` (what was asked).
sys::Status changeResult(app& a, const std::optional<json>& reply, std::string_view line);

// Says on standard error, in every form and under --quiet, what a change
// that was done did not return and what to do next: "vorn: <text>".
void notReturned(app& a, std::string_view text);
// The id at obj[key]: a whole number, or its decimal text ("41"); nullopt
// for anything else.
std::optional<std::int64_t> idIn(const json& obj, std::string_view key);
// The text of obj[key], or `asked` when the answer leaves it out.
std::string fieldOr(const json& obj, std::string_view key, std::string_view asked);

// Key/value pairs of an object: the `first` keys that exist, in order, then
// the others in byte order; object values are flattened into dotted keys.
std::vector<output::KV> kvFromMap(const json& m, const std::vector<std::string>& first = {});

// Appends the pairs of `value` under `prefix` (dotted keys for objects, and
// indexes for lists that hold objects).
void flatten(std::string_view prefix, const json& value, std::vector<output::KV>& out);

// The elements of a reply when it is a list, each element that is not an
// object read as an empty one; no elements for any other reply.
std::vector<json> listOf(const std::optional<json>& reply);

// The elements of reply[key] when the reply is an object holding a list
// there, each element that is not an object read as an empty one; no
// elements for any other shape.
std::vector<json> objectsIn(const std::optional<json>& reply, std::string_view key);

// The display texts (output::Str) of the elements of obj[key]; none when
// obj is no object or holds no list there.
std::vector<std::string> textsIn(const json& obj, std::string_view key);

// The display text (output::Str) of obj[key]; "" when obj is no object or
// lacks the key.
std::string field(const json& obj, std::string_view key);

using text::memberOf;  // text/json.hpp

}  // namespace vorn::cmd
