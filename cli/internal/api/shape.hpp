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
// A change also says what its answer must confirm; an answer that carries
// "error", says "ok": false, or contradicts or leaves out a confirmation is
// refused as a change the service did not make, whatever its status:
//
//   client.Put(path, body, api::Shape::object({{"volume", api::Type::Text}})
//                              .confirms({api::Confirm::echo("enabled", false)}));
//   client.Delete(path, {}, api::Shape::change({api::Confirm::yes("revoked")}));
#pragma once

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

// One thing the answer to a change must confirm.
struct Confirm {
  enum class Test {
    Yes,     // true, or what was done named (a non-empty text, a number other than 0)
    Equals,  // the value asked for, echoed back
  };
  std::string key;  // a member, or "outer.inner" for a member of an object member
  Test test = Test::Yes;
  nlohmann::json value{};          // Equals: the value asked for
  std::vector<std::string> or_{};  // Yes: any of these keys will do as well
  // Whether an answer silent on the keys fails. Where the service is not
  // known to answer with the key, only an answer that says otherwise fails.
  bool required = true;

  static Confirm yes(std::string key, std::vector<std::string> orKeys = {}) {
    return {std::move(key), Test::Yes, {}, std::move(orKeys)};
  }
  static Confirm echo(std::string key, nlohmann::json value) { return {std::move(key), Test::Equals, std::move(value)}; }
  // The same, where silence is no refusal: the key fails only when given.
  static Confirm echoIfSaid(std::string key, nlohmann::json value) {
    return {std::move(key), Test::Equals, std::move(value), {}, false};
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
  // The answer to a change read for nothing but its confirmations: any
  // object, or no body at all when nothing is to be confirmed.
  static Shape change(std::initializer_list<Confirm> confirms);

  // This shape as the answer to a change that must confirm `confirms` (none:
  // the shape's own keys are the record made, and only a refusal is refused).
  Shape confirms(std::initializer_list<Confirm> confirms) const;
  bool isChange() const { return change_; }
  const std::vector<Confirm>& confirmations() const { return confirms_; }

  // Whether `answer` (nullopt: no body) has this shape.
  bool fits(const std::optional<nlohmann::json>& answer) const;
  // "a list", "an object with a \"users\" list", "an object with \"email\"
  // (text), \"is_admin\" (true or false)".
  std::string describe() const;
  bool isUnread() const { return kind_ == Kind::Unread; }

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
};

// Success when `answer` confirms the change `shape` declares (any answer
// when the shape is no change's); otherwise the error (cause RefusedError)
// "the service did not confirm <method> <path>: it said \"...\"", "...:
// \"enabled\" is true, not false" or "...: its answer has no \"revoked\"".
sys::Status checkConfirmed(const Shape& shape, std::string_view method, std::string_view path,
                           const std::optional<nlohmann::json>& answer);

}  // namespace vorn::api
