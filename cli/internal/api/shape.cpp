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
    case Type::Time: return v.is_string() && text::parseMoment(v.get_ref<const std::string&>()).has_value();
    case Type::Text:
      return v.is_number() || (v.is_string() && !v.get_ref<const std::string&>().empty());
    case Type::String: return v.is_string();
    case Type::Number: return v.is_number();
    case Type::Boolean: return v.is_boolean();
    case Type::Object: return v.is_object();
    case Type::List: return v.is_array();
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

bool fitsNeeds(const json& object, const std::vector<Need>& needs);

bool fitsNeed(const json* v, const Need& n) {
  return v && fitsType(*v, n.type) && (n.inner.empty() || fitsNeeds(*v, n.inner));
}

bool fitsNeeds(const json& object, const std::vector<Need>& needs) {
  for (const auto& n : needs) {
    const json* alt = n.orKey.empty() ? nullptr : text::findMember(object, n.orKey);
    if (!fitsNeed(text::findMember(object, n.key), n) && !fitsNeed(alt, n)) return false;
  }
  return true;
}

// "\"email\" (text), \"cli\" (an object with \"token\" (text))"
std::string describeNeeds(const std::vector<Need>& needs) {
  std::string out;
  for (const auto& n : needs) {
    if (!out.empty()) out += ", ";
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
  s.kind_ = Kind::Object;
  s.listKey_ = std::string(key);
  s.needs_ = needs;
  return s;
}

Shape Shape::unread() { return Shape{}; }

Shape Shape::textReply() { return object({{"output", Type::String, "raw"}}); }

Shape Shape::change(std::initializer_list<Confirm> confirms) { return Shape{}.confirms(confirms); }

Shape Shape::confirms(std::initializer_list<Confirm> confirms) const {
  Shape s = *this;
  s.change_ = true;
  s.confirms_.insert(s.confirms_.end(), confirms.begin(), confirms.end());
  return s;
}

bool Shape::fits(const std::optional<json>& answer) const {
  switch (kind_) {
    case Kind::Unread: return true;
    case Kind::List: return answer && answer->is_array();
    case Kind::Object: break;
  }
  if (!answer || !answer->is_object()) return false;
  if (!listKey_.empty()) {
    const json* list = text::findMember(*answer, listKey_);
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
      for (const char* k : {"detail", "error", "message"})
        if (const json* m = text::findMember(*answer, k); m && m->is_string() && !m->get_ref<const std::string&>().empty())
          return "an object saying " + text::quote(m->get_ref<const std::string&>());
      return answer->empty() ? "an empty object" : "an object";
    }
    case json::value_t::array: return answer->empty() ? "an empty list" : "a list";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "true or false";
    default: return "a number";
  }
}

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

namespace {

// The member at `key` ("outer.inner" one level down), or nullptr.
const json* memberAt(const json& answer, std::string_view key) {
  if (auto dot = key.find('.'); dot != std::string_view::npos) {
    const json* outer = text::findMember(answer, key.substr(0, dot));
    return outer && outer->is_object() ? text::findMember(*outer, key.substr(dot + 1)) : nullptr;
  }
  return text::findMember(answer, key);
}

// Whether `v` says anything: an empty text, a 0, null or an empty object is
// silence.
bool says(const json& v) {
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v != json(0);
  if (v.is_object() || v.is_array()) return !v.empty();
  return !v.is_null();
}

// Whether `v` is a word of no: false, 0, "false", "no" (or "0"), in any case.
bool saysNo(const json& v) {
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (!v.is_string()) return false;
  std::string w = v.get<std::string>();
  for (auto& ch : w) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return w == "false" || w == "no" || w == "0";
}

// Whether `v` is a word of yes: true, 1, "true", "yes" (or "1"), in any case.
bool saysYes(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1;
  if (!v.is_string()) return false;
  std::string w = v.get<std::string>();
  for (auto& ch : w) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return w == "true" || w == "yes" || w == "1";
}

// Whether `v` is the value `asked`: a flag in any spelling of yes or no, a
// number by value (or as its decimal text), anything else exactly.
bool sameValue(const json& v, const json& asked) {
  if (asked.is_boolean()) return asked.get<bool>() ? saysYes(v) : saysNo(v);
  if (asked.is_number()) {
    if (v.is_number()) return v.get<double>() == asked.get<double>();
    return v.is_string() && v.get_ref<const std::string&>() == asked.dump();
  }
  return v == asked;
}

// Whether `v` is the id `id` (a number, or an id's decimal text), as a
// number or as that text.
bool sameId(const json& v, const json& id) {
  const std::string want = id.is_string() ? id.get<std::string>() : id.dump();
  if (v.is_number_integer()) return v.dump() == want;
  if (v.is_number()) return id.is_number() && v.get<double>() == id.get<double>();
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

// Whether `v`, the member `key` of an answer, names the object `target`
// ({"id": ..., "name": ...}): an "id" its id (a number, or its decimal
// text), a "name" its name, any other member either, or an object whose
// "id" and "name", when given, name it. A value that names nothing (null,
// true, a list, an empty text), or only what the target leaves out, is no
// other object.
bool namesTarget(std::string_view key, const json& v, const json& target) {
  const json* id = key == "name" ? nullptr : text::findMember(target, "id");
  const json* name = key == "id" ? nullptr : text::findMember(target, "name");
  if (v.is_object()) {
    if (key == "id" || key == "name") return true;
    const json* innerId = text::findMember(v, "id");
    const json* innerName = text::findMember(v, "name");
    return (!innerId || namesTarget("id", *innerId, target)) && (!innerName || namesTarget("name", *innerName, target));
  }
  if (!says(v) || v.is_boolean() || v.is_array()) return true;
  if (id && sameId(v, *id)) return true;
  if (name && v == *name) return true;
  return v.is_number() ? id == nullptr : (id == nullptr && name == nullptr);
}

// What a value is, for a message: the JSON text without its credential
// members, shortened (never inside a character).
std::string shown(const json& v) {
  std::string out = text::withoutCredentials(v).dump(-1, ' ', false, json::error_handler_t::replace);
  if (out.size() > 60) {
    std::size_t cut = 57;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "...";
  }
  return out;
}

// The service's own words in an answer: its error, detail or message text.
std::string wordsOf(const json& answer) {
  for (const char* k : {"error", "detail", "message", "reason", "REASON"}) {
    const json* m = text::findMember(answer, k);
    if (!m || m->is_null()) continue;
    if (m->is_string()) {
      if (!m->get_ref<const std::string&>().empty()) return m->get<std::string>();
    } else if (m->is_object()) {
      if (auto inner = wordsOf(*m); !inner.empty()) return inner;
      return shown(*m);
    } else if (!m->is_boolean()) {
      return shown(*m);
    }
  }
  return {};
}

// The object a Names check stands for, for a message: "7", "\"docs\"" or
// "docs (7)".
std::string targetText(const json& target) {
  const json* id = text::findMember(target, "id");
  const json* name = text::findMember(target, "name");
  const std::string idText = !id ? "" : id->is_string() ? id->get<std::string>() : id->dump();
  if (id && name) return fmt::format("{} ({})", text::quote(name->get<std::string>()), idText);
  if (id) return idText;
  if (name) return text::quote(name->get<std::string>());
  return "?";
}

// Why `answer` does not confirm `shape`'s change, or empty when it does.
std::string refusal(const Shape& shape, const std::optional<json>& answer, std::string& said) {
  const bool object = answer && answer->is_object();
  // (a) An error, or "ok" saying no, whatever else the answer holds.
  if (object) {
    said = wordsOf(*answer);
    const json* error = text::findMember(*answer, "error");
    const bool erred = error && !error->is_null() && *error != json(false) && *error != json("") &&
                       !(error->is_object() && error->empty());
    const json* ok = text::findMember(*answer, "ok");
    const bool no = ok && saysNo(*ok);
    if (!said.empty() && (erred || no)) return "it said " + text::quote(said);
    if (erred) return "its answer carries an error";
    if (no) return fmt::format("it answered \"ok\": {}", shown(*ok));
  }
  auto because = [&](std::string why) { return said.empty() ? why : why + "; it said " + text::quote(said); };
  for (const auto& c : shape.confirmations()) {
    // Each key that is given must hold; with `required`, one at least must
    // be given.
    std::vector<std::string> keys = {c.key};
    keys.insert(keys.end(), c.or_.begin(), c.or_.end());
    bool given = false;
    for (const auto& key : keys) {
      const json* v = object ? memberAt(*answer, key) : nullptr;
      if (!v || v->is_null()) continue;
      switch (c.test) {
        case Confirm::Test::Said:
          given = given || says(*v);
          break;
        case Confirm::Test::Flag:
          if (saysNo(*v)) return because(fmt::format("{} is {}", text::quote(key), shown(*v)));
          break;
        case Confirm::Test::Equals:
          if (!sameValue(*v, c.value))
            return because(fmt::format("{} is {}, not {}", text::quote(key), shown(*v), shown(c.value)));
          given = true;
          break;
        case Confirm::Test::Names:
          if (!namesTarget(key, *v, c.value))
            return because(
                fmt::format("{} is {}, not the one acted on ({})", text::quote(key), shown(*v), targetText(c.value)));
          break;
      }
    }
    if (given || !c.required) continue;
    std::vector<std::string> quoted;
    for (const auto& key : keys) quoted.push_back(text::quote(key));
    return fmt::format("its answer ({}) has no {}", answerKind(answer), fmt::join(quoted, " or "));
  }
  return {};
}

}  // namespace

sys::Status checkConfirmed(const Shape& shape, std::string_view method, std::string_view path,
                           const std::optional<json>& answer) {
  if (!shape.isChange()) return {};
  RefusedError cause;
  const std::string why = refusal(shape, answer, cause.Said);
  if (why.empty()) return {};
  cause.Method = std::string(method);
  cause.Path = std::string(path);
  return sys::fail(sys::Error::typed(
      fmt::format("the service did not confirm {} {}: {}", method, path, why),
      std::move(cause)));
}

}  // namespace vorn::api
