// The shape a reader expects of the service's answer: only what the
// request's description itself refuses. Most replies are read leniently (a
// missing member or one of the wrong type counts as absent, a value that is
// no object as an empty object, any other shape as no rows), and their
// readers say so with lenient(); a reader whose reply must be a list (the
// volume list, decoded into records) or must hold some members names them,
// and an answer of another shape is then an error naming the request. An
// answer that is not JSON is an error whatever the shape.
//
//   client.Get("/v1/volumes", {}, api::Shape::list());            // decoded into records
//   client.Get("/v1/admin/users", {}, api::Shape::lenient());     // {} gives no rows
//   client.Post(path + "/token", body,
//               api::Shape::object({{"run_command", api::Type::String}}));  // nothing to run without it
//   client.Delete(path, {}, api::Shape::unread());   // the answer is not read
//
// Keys a reader does not name stay optional and are read leniently.
//
// How the answer to a change confirms it is declared once per request in
// changes.hpp and applied to every request; an answer to a change is read
// with an unread shape (204 and {} are its success too), and the caller
// may add the name of the object acted on, which only it knows:
//
//   client.Delete(path, {}, api::Shape::unread().on(volume.Name));
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/api/changes.hpp"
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
  // Any JSON answer, none included, read by a reader that counts what is
  // missing or of the wrong type as absent, a value that is no object as an
  // empty object and any other shape as no rows.
  static Shape lenient() { return unread(); }
  // The answer of an action the service describes in words, printed as it
  // comes: its "output" (or, from older services, "raw") text when it has
  // one, else the whole answer as JSON (null for none). Any answer fits.
  static Shape textReply();
  // The answer to a change, not read beyond the change's own rule.
  static Shape change() { return unread(); }

  // This shape with the name of the object the request acts on (the one
  // of the path's first placeholder), for the change's rule; `fresh`, when
  // given, tells the name anew (the agent reads the volume list) and is
  // asked once when the answer names the object otherwise.
  Shape on(std::string name, std::function<std::string()> fresh = {}) const {
    Shape s = *this;
    s.name_ = std::move(name);
    s.fresh_ = std::move(fresh);
    return s;
  }
  const std::string& actedOn() const { return name_; }
  const std::function<std::string()>& freshName() const { return fresh_; }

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
  std::string name_;
  std::function<std::string()> fresh_;
};

// What an answer is, for a message: "no body", "null", "an empty object",
// "an object saying \"maintenance\"" (its detail, error or message text),
// "a list", "a string", "a number", "true or false".
std::string answerKind(const std::optional<nlohmann::json>& answer);

// Success when the answer has the shape; otherwise the error (cause
// ShapeError) "the service's answer to <method> <path> is not <shape>
// (<what it is>)".
sys::Status checkShape(const Shape& shape, std::string_view method, std::string_view path,
                       const std::optional<nlohmann::json>& answer);

}  // namespace vorn::api
