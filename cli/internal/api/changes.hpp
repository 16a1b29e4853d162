// How the answer to a change confirms it: one row per request (method and
// path pattern), applied by Client to every request it sends, whoever the
// caller (the commands, the agent's forwarded and composite methods).
//
// One rule serves every change. Its answer fails only when it says no:
//   - an "error" member that holds something (a non-empty text, true, a
//     number other than 0, an object or list holding any of these; [], 0,
//     {"code": 0}, null and "" say nothing);
//   - "ok", or a flag the row declares, that is false, 0, "false" or "no";
//   - a member the row declares as naming the object acted on ("id",
//     "name", "volume") that names another one;
//   - a member the row declares as echoing a value of the request body that
//     holds another value, compared as the row declares (Check::Compare): a
//     name exactly (volume, store, hub and token names: "docs" is not
//     "DOCS", "007" is not 7); a value of a fixed set (an algorithm, a
//     profile, a mode) or a host name ignoring case and surrounding space; a
//     number as a number (written as text or not); a flag in any spelling;
//     a value the service may choose in its stead (Check::unless) is not
//     compared.
// An object's id is its identity: an answer whose "id" (or whose object's
// "id") is the one acted on names that object, whatever its name now says.
// A member the service only lists for display decides nothing; a text
// outside "id" names the object by its name, whatever its letters ("2024"
// is a name). Every other success status is the service's success, 204, {}
// and members left out included.
//
// Declaring a request (the table is in change_table.cpp):
//
//   {"DELETE", "/v1/volumes/{volume_id}",
//    {Check::flag("deleted"), Check::names("id", "{volume_id}"), Check::names("volume", "{volume_id}")}},
//   {"POST", "/v1/admin/exports/{job_id}/ship",
//    {Check::names("id", "{job_id}"), Check::echo("tracking", Check::Fold)}},
//   {"POST", "/v1/auth/whoami", {}, Row::Read},   // sent as a POST, changes nothing
//
// A pattern's "{placeholder}" stands for one path segment. Check::names
// takes the object from a placeholder ("{volume_id}": the id in the path)
// or from a member of the request body ("volume": the name sent). The
// caller may add the name of the object of the path's first placeholder,
// which only it knows (Shape::on, shape.hpp); without it a text cannot be
// told from the name, and is no other object. A caller that may learn the
// name anew (the agent, from the volume list) is asked once more when the
// answer names the object otherwise (RefusedError::ByName).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/sys/error.hpp"
#include "cli/internal/text/compare.hpp"

namespace vorn::api {

// One member of a change's answer and what it is checked for.
struct Check {
  enum class Kind {
    Flag,     // a flag of the change: it must not say no
    Names,    // it names the object acted on (an id, a name, or an object with either)
    Echo,     // it echoes a value of the request body
    Cleared,  // a flag that must not say yes when the body's member `from` was sent empty
  };
  // How an echo compares with what was asked: as that member is compared
  // wherever the service's values are (text::Compare, whose rules they are).
  using Compare = text::Compare;
  static constexpr Compare Exact = Compare::Exact, Fold = Compare::Fold, Number = Compare::Number,
                           Flag = Compare::Flag, Portal = Compare::Portal;
  Kind kind = Kind::Flag;
  std::string key;   // the answer's member; "outer.inner" one level down
  std::string from;  // Names: "{placeholder}" or a body member; Echo, Cleared: the body member
  Compare as = Exact;                   // Echo: how
  std::optional<nlohmann::json> skip;   // Echo: not checked when the value asked is this one

  static Check flag(std::string key) { return make(Kind::Flag, std::move(key), {}); }
  static Check names(std::string key, std::string from) { return make(Kind::Names, std::move(key), std::move(from)); }
  // `from` empty: the body member of the same name.
  static Check echo(std::string key, Compare as, std::string from = {}) {
    std::string f = from.empty() ? key : std::move(from);
    Check c = make(Kind::Echo, std::move(key), std::move(f));
    c.as = as;
    return c;
  }
  static Check cleared(std::string key, std::string from) { return make(Kind::Cleared, std::move(key), std::move(from)); }
  static Check make(Kind kind, std::string key, std::string from) {
    Check c;
    c.kind = kind;
    c.key = std::move(key);
    c.from = std::move(from);
    return c;
  }
  Check unless(nlohmann::json asked) const {
    Check c = *this;
    c.skip = std::move(asked);
    return c;
  }
};

// One request of the table.
struct Row {
  enum Kind { Change, Read };
  std::string_view method;
  std::string_view pattern;
  std::vector<Check> checks{};
  Kind kind = Change;
};

// Every row, in table order.
std::span<const Row> changeTable();

// The row of a request by its method and path (no query; escaped segments
// as sent), the one with the most literal segments when several match; or
// nullptr.
const Row* findChange(std::string_view method, std::string_view path);

// Whether a request changes something: any method but GET and HEAD, unless
// its row says it is a read.
bool isChange(std::string_view method, std::string_view path);

// The typed cause of a shape error, for the few callers that go on after a
// failed request but must stop at an answer of the wrong shape.
struct ShapeError : sys::Cause {
  std::string Method;
  std::string Path;
};

// The typed cause of an answer to a change that says the change was not
// made (a ShapeError too, so callers that stop at a wrong shape stop here).
struct RefusedError : ShapeError {
  std::string Said;  // the service's own words, when it gave any
  int Status = 0;    // the answer's HTTP status
  // Refused only because the answer names the object acted on by another
  // name than the one the caller gave: a newer name may settle it.
  bool ByName = false;
};

// The typed cause of an answer to a change that names the object by a text
// only its name could judge, when its name could not be learnt (the caller
// gave none and could not read it): the change may have been made, and
// could not be confirmed. A ShapeError too: nothing is done after it.
struct UnconfirmedError : ShapeError {};

// Success when `answer` (nullopt: no body) to the request does not say no
// by the rule above; otherwise the error (cause RefusedError, Said and
// Status filled) "the service did not confirm <method> <path>: it said
// \"...\"", "...: \"enabled\" is true, not false", "...: \"id\" is 8, not
// the one acted on (7)". A request that changes nothing is not checked.
// `name`: the name of the object of the path's first placeholder, when the
// caller knows it.
sys::Status checkChange(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body,
                        const std::optional<nlohmann::json>& answer, std::string_view name = {}, int status = 200);

// Whether the row of a request compares a member of its answer with the
// name of the object of the path's first placeholder (so a caller that can
// learn that name should give it). `path` may be the pattern itself.
bool judgesByName(std::string_view method, std::string_view path);

// Whether the answer to a request names the object of the path's first
// placeholder by a text that only its name can judge (no id of the answer
// settles it): a caller without the name should learn it before judging.
bool needsName(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body,
               const std::optional<nlohmann::json>& answer);

// Whether an "error" member holds something (the rule above).
bool holdsError(const nlohmann::json& error);

}  // namespace vorn::api
