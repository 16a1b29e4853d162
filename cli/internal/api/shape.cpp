// The shape check every read answer passes through.
#include "cli/internal/api/shape.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/internal/text/credential.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/moment.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::api {

using json = nlohmann::json;

namespace {

bool fitsType(const json& v, Type t) {
  switch (t) {
    // A time has to be a string that parses as a moment; a number is refused.
    case Type::Time: return v.is_string() && text::parseMoment(v.get_ref<const std::string&>()).has_value();
    case Type::Text:
      // A number passes as text, so an id may come as 7 or "7", but an empty string does not.
      return v.is_number() || (v.is_string() && !v.get_ref<const std::string&>().empty());
    case Type::String: return v.is_string();
    case Type::Number: return v.is_number();
    case Type::Boolean: return v.is_boolean();
    case Type::Object: return v.is_object();
    case Type::List: return v.is_array();
    // Only null is refused here: false, 0 and "" all count as values.
    case Type::Any: return !v.is_null();
  }
  return false;
}

std::string_view typeWord(Type t) {
  switch (t) {
    case Type::Text: return "text";
    case Type::String: return "a string";
    case Type::Number: return "a number";
    case Type::Boolean: return "true or false";
    case Type::Object: return "an object";
    case Type::List: return "a list";
    case Type::Any: return "a value";
    case Type::Time: return "a time";
  }
  return "";
}

// Declared ahead because fitsNeed and fitsNeeds call each other, one round for each level of
// nested needs.
bool fitsNeeds(const json& object, const std::vector<Need>& needs);

// A null `v` stands for a member that wasn't found and fails before anything is dereferenced.
bool fitsNeed(const json* v, const Need& n) {
  return v && fitsType(*v, n.type) && (n.inner.empty() || fitsNeeds(*v, n.inner));
}

bool fitsNeeds(const json& object, const std::vector<Need>& needs) {
  for (const auto& n : needs) {
    const json* alt = n.orKey.empty() ? nullptr : text::findMember(object, n.orKey);
    // A member of the wrong type under `key` does no harm when `orKey` holds a fitting one.
    // Without an `orKey`, `alt` is null, which fitsNeed refuses.
    if (!fitsNeed(text::findMember(object, n.key), n) && !fitsNeed(alt, n)) return false;
  }
  return true;
}

// "\"email\" (text), \"cli\" (an object with \"token\" (text))"
std::string describeNeeds(const std::vector<Need>& needs) {
  std::string out;
  for (const auto& n : needs) {
    if (!out.empty()) out += ", ";
    // A need with inner needs is worded as an object whatever its type says, since the inner ones
    // are looked up as members.
    std::string type = n.inner.empty() ? std::string(typeWord(n.type)) : "an object with " + describeNeeds(n.inner);
    out += fmt::format("{}{} ({})", text::quote(n.key), n.orKey.empty() ? "" : " or " + text::quote(n.orKey), type);
  }
  return out;
}

}  // namespace

Shape Shape::object(std::initializer_list<Need> needs) {
  Shape s;
  s.kind_ = Kind::Object;
  s.needs_ = needs;
  return s;
}

Shape Shape::list() {
  Shape s;
  s.kind_ = Kind::List;
  return s;
}

Shape Shape::listIn(std::string_view key, std::initializer_list<Need> needs) {
  Shape s;
  // The list sits inside an object, so the kind is Object; a non-empty listKey_ is what makes fits
  // and describe ask for the list.
  s.kind_ = Kind::Object;
  s.listKey_ = std::string(key);
  s.needs_ = needs;
  return s;
}

Shape Shape::unread() { return Shape{}; }

Shape Shape::textReply() { return unread(); }


bool Shape::fits(const std::optional<json>& answer) const {
  switch (kind_) {
    // Passes even when the answer has no body.
    case Kind::Unread: return true;
    case Kind::List: return answer && answer->is_array();
    case Kind::Object: break;
  }
  if (!answer || !answer->is_object()) return false;
  if (!listKey_.empty()) {
    const json* list = text::findMember(*answer, listKey_);
    // A null under the list's key passes like an array, while a missing key fails, so code that
    // reads the list must be ready for null.
    if (!list || !(list->is_array() || list->is_null())) return false;
  }
  return fitsNeeds(*answer, needs_);
}

std::string Shape::describe() const {
  switch (kind_) {
    case Kind::Unread: return "anything";
    case Kind::List: return "a list";
    case Kind::Object: break;
  }
  std::string out = "an object";
  // The first part added follows " with " and the next a comma: a "volumes" list and a text
  // "email" give: an object with a "volumes" list, "email" (text).
  std::string sep = " with ";
  if (!listKey_.empty()) {
    out += sep + "a " + text::quote(listKey_) + " list";
    sep = ", ";
  }
  if (!needs_.empty()) out += sep + describeNeeds(needs_);
  return out;
}

std::string answerKind(const std::optional<json>& answer) {
  if (!answer) return "no body";
  switch (answer->type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: {
      // The first of these keys holding a non-empty string is quoted. A "detail" that is an object
      // or a list is passed over, and "error" is tried next.
      for (const char* k : {"detail", "error", "message"})
        if (const json* m = text::findMember(*answer, k); m && m->is_string() && !m->get_ref<const std::string&>().empty())
          return "an object saying " + text::quote(m->get_ref<const std::string&>());
      return answer->empty() ? "an empty object" : "an object";
    }
    case json::value_t::array: return answer->empty() ? "an empty list" : "a list";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "true or false";
    // Signed, unsigned and floating-point numbers are separate types in the JSON library and all
    // end up here.
    default: return "a number";
  }
}

// Success is an empty status. A misfit becomes an error whose text gives both the expected and the
// received kind, such as "the service's answer to GET /v1/volumes is not a list (an empty
// object)", and whose ShapeError lets callers recognise it by type and read the method and path.
sys::Status checkShape(const Shape& shape, std::string_view method, std::string_view path,
                       const std::optional<json>& answer) {
  if (shape.fits(answer)) return {};
  ShapeError cause;
  cause.Method = std::string(method);
  cause.Path = std::string(path);
  return sys::fail(sys::Error::typed(fmt::format("the service's answer to {} {} is not {} ({})", method, path,
                                                 shape.describe(), answerKind(answer)),
                                     std::move(cause)));
}

}  // namespace vorn::api
