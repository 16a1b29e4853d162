// The shape a reader expects of the service's answer: a list, or an object
// holding the keys it needs with values of the right JSON types. Every
// answer a command reads is checked against its reader's shape here, before
// any field of it is read; an answer of another shape is an error naming the
// request, so a gateway's `{"detail": "maintenance"}`, a 204 or a `null` is
// never read as an empty list or a blank record.
//
//   client.Get("/v1/stores", {}, api::Shape::list());
//   client.Get("/v1/admin/users", {}, api::Shape::listIn("users"));
//   client.Post("/v1/auth/whoami", std::nullopt,
//               api::Shape::object({{"email", api::Type::Text}, {"is_admin", api::Type::Boolean}}));
//   client.Delete(path, {}, api::Shape::unread());   // the answer is not read
//
// Keys a reader does not name stay optional and are read leniently.
//
// A change also says how its answer confirms it. One rule serves every
// change:
//   (a) an answer that says no fails, whatever its status: an "error"
//       member; "ok" or a flag the change declares that is false, 0,
//       "false" or "no"; an echoed value other than the one asked; an "id",
//       "name" or "volume" naming another object than the one acted on;
//   (b) where the success message is built from members of the answer,
//       an answer without them fails naming what is missing;
//   (c) every other success status is the service's success, 204 and {}
//       included.
// Each change declares its kind where it sends the request:
//
//   // (c), and (a) on "revoked" and on the token acted on:
//   client.Delete(path, {}, api::Shape::change({api::Confirm::flag("revoked"), api::Confirm::about(id)}));
//   // (b) on "volume" and "enabled" (both shown), and (a) on the volume:
//   client.Put(path, body, api::Shape::object({{"volume", api::Type::Text}})
//                              .confirms({api::Confirm::echo("enabled", false), api::Confirm::volume(id, name)}));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/sys/error.hpp"

namespace vorn::api {

// The JSON type a needed key holds.
enum class Type {
  Text,     // a non-empty string, or a number (a value with a display text)
  String,   // a string, possibly empty
  Number,   // a number
  Boolean,  // true or false
  Object,   // an object
  List,     // a list
  Any,      // any value but null
  Time,     // a string holding an RFC 3339 time
};

// One key a reader needs; with orKey, either of the two keys will do. An
// Object may name the keys it needs in turn (inner), as deep as the reader
// reads:
//   {"desktop", Type::Object, "", {{"token", Type::Text}, {"expires_at", Type::Time}}}
struct Need {
  std::string key;
  Type type = Type::Text;
  std::string orKey{};
  std::vector<Need> inner{};
};

// One thing the answer to a change is checked for.
struct Confirm {
  enum class Test {
    Said,    // (b) the member says something: a non-empty text, a number, true, a non-empty object or list
    Flag,    // (a) the member, when given, is no word of no (false, 0, "false", "no")
    Equals,  // the value asked for, echoed back ((b) when required, else (a) when given)
    Names,   // (a) the member, when given, names the object acted on
  };
  std::string key;  // a member, or "outer.inner" for a member of an object member
  Test test = Test::Flag;
  nlohmann::json value{};          // Equals: the value asked for; Names: {"id": ..., "name": ...}
  std::vector<std::string> or_{};  // any of these keys will do as well
  bool required = false;           // (b): an answer silent on the keys fails

  // (b) A member the success message is built from (or one of orKeys).
  static Confirm needs(std::string key, std::vector<std::string> orKeys = {}) {
    return {std::move(key), Test::Said, {}, std::move(orKeys), true};
  }
  // (a) A flag that must not say no when the answer gives it.
  static Confirm flag(std::string key) { return {std::move(key), Test::Flag}; }
  // (b) A setting shown from the answer: it must be there and be the one asked.
  static Confirm echo(std::string key, nlohmann::json value) {
    return {std::move(key), Test::Equals, std::move(value), {}, true};
  }
  // (a) A value that, when the answer gives it, must be the one asked.
  static Confirm echoIfSaid(std::string key, nlohmann::json value) {
    return {std::move(key), Test::Equals, std::move(value)};
  }
  // (a) The object acted on, by its id (a number, or its decimal text as the
  // user typed it) and its name when known: the answer's "id" and "name",
  // when given, name it.
  static Confirm about(nlohmann::json id, std::optional<std::string> name = std::nullopt) {
    return {"id", Test::Names, target(std::move(id), std::move(name)), {"name"}};
  }
  // (a) The volume acted on, of an answer about something of the volume's
  // (a snapshot, a setting): its "volume", when given, names it, as a name,
  // an id or an object with either.
  static Confirm volume(std::int64_t id, std::string name) {
    return {"volume", Test::Names, target(id, std::move(name))};
  }

 private:
  static nlohmann::json target(nlohmann::json id, std::optional<std::string> name) {
    nlohmann::json t = nlohmann::json::object();
    if (!id.is_null()) t["id"] = std::move(id);
    if (name) t["name"] = std::move(*name);
    return t;
  }
};

class Shape {
 public:
  // An object holding each key of `needs` with a value of its type.
  static Shape object(std::initializer_list<Need> needs);
  // A list (the answer itself).
  static Shape list();
  // An object whose `key` holds a list (null there reads as an empty list),
  // and the other needs.
  static Shape listIn(std::string_view key, std::initializer_list<Need> needs = {});
  // Any answer, none included: the request's answer is not read (beyond an
  // error status), so no shape is asked of it.
  static Shape unread();
  // The answer of an action the service describes in words: an object whose
  // "output" (or, from older services, "raw") is a string.
  static Shape textReply();
  // The answer to a change the service reports done with any success, 204
  // and {} included ((c)), unless it says no ((a), with `confirms`).
  static Shape change(std::initializer_list<Confirm> confirms = {});

  // This shape as the answer to a change: its own keys are what the success
  // message is built from ((b)); `confirms` adds what else it is checked for.
  Shape confirms(std::initializer_list<Confirm> confirms) const;
  bool isChange() const { return change_; }
  const std::vector<Confirm>& confirmations() const { return confirms_; }

  // Whether `answer` (nullopt: no body) has this shape.
  bool fits(const std::optional<nlohmann::json>& answer) const;
  // "a list", "an object with a \"users\" list", "an object with \"email\"
  // (text), \"is_admin\" (true or false)".
  std::string describe() const;

 private:
  Shape() = default;  // a shape is always one of the four above
  enum class Kind { Object, List, Unread };
  Kind kind_ = Kind::Unread;
  std::string listKey_;
  std::vector<Need> needs_;
  bool change_ = false;
  std::vector<Confirm> confirms_;
};

// What an answer is, for a message: "no body", "null", "an empty object",
// "an object saying \"maintenance\"" (its detail, error or message text),
// "a list", "a string", "a number", "true or false".
std::string answerKind(const std::optional<nlohmann::json>& answer);

// The typed cause of a shape error, for the few callers that go on after a
// failed request but must stop at an answer of the wrong shape.
struct ShapeError : sys::Cause {
  std::string Method;
  std::string Path;
};

// Success when the answer has the shape; otherwise the error (cause
// ShapeError) "the service's answer to <method> <path> is not <shape>
// (<what it is>)".
sys::Status checkShape(const Shape& shape, std::string_view method, std::string_view path,
                       const std::optional<nlohmann::json>& answer);

// The typed cause of an answer to a change that says the change was not
// made (a ShapeError too, so callers that stop at a wrong shape stop here).
struct RefusedError : ShapeError {
  std::string Said;  // the service's own words, when it gave any
  int Status = 0;    // the (success) status of the answer, when Client sent the request
};

// Success when `answer` confirms the change `shape` declares (any answer
// when the shape is no change's); otherwise the error (cause RefusedError)
// "the service did not confirm <method> <path>: it said \"...\"", "...:
// \"enabled\" is true, not false", "...: \"id\" is 8, not the one acted on
// (7)" or "...: its answer (an empty object) has no \"recovery_key\"".
sys::Status checkConfirmed(const Shape& shape, std::string_view method, std::string_view path,
                           const std::optional<nlohmann::json>& answer);

}  // namespace vorn::api
