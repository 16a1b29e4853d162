// The one rule the answers to changes are judged by (the table of changes
// is in change_table.cpp).
#include "cli/internal/api/changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "cli/internal/api/client.hpp"
#include "cli/internal/text/credential.hpp"
#include "cli/internal/text/compare.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/whose.hpp"

namespace vorn::api {

using json = nlohmann::json;

namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto end = path.find('/');
    out.push_back(path.substr(0, end));
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
  }
  return out;
}

bool isPlaceholder(std::string_view s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

// The number of literal segments when `path` matches `pattern`, else -1.
int matchScore(std::string_view pattern, std::string_view path) {
  auto p = segments(pattern), s = segments(path);
  if (p.size() != s.size()) return -1;
  int literal = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (isPlaceholder(p[i])) continue;
    if (p[i] != s[i]) return -1;
    ++literal;
  }
  return literal;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment as it was before it was escaped.
std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of `placeholder` ("{volume_id}") in `path`, matched by `pattern`.
std::optional<std::string> placeholderValue(std::string_view pattern, std::string_view path, std::string_view placeholder) {
  auto p = segments(pattern), s = segments(path);
  for (std::size_t i = 0; i < p.size() && i < s.size(); ++i)
    if (p[i] == placeholder) return unescaped(s[i]);
  return std::nullopt;
}

std::string_view firstPlaceholder(std::string_view pattern) {
  for (auto seg : segments(pattern))
    if (isPlaceholder(seg)) return seg;
  return {};
}

// The member at `key` ("outer.inner" one level down), or nullptr.
const json* memberAt(const json& answer, std::string_view key) {
  if (auto dot = key.find('.'); dot != std::string_view::npos) {
    const json* outer = text::findMember(answer, key.substr(0, dot));
    return outer && outer->is_object() ? text::findMember(*outer, key.substr(dot + 1)) : nullptr;
  }
  return text::findMember(answer, key);
}

// The number a value spells: a number, or a text that is a decimal number
// and nothing else.
std::optional<double> numberOf(const json& v) { return text::numberIn(v); }

// Whether `v` says anything: a non-empty text, true, a number other than
// 0, an object or list holding any of these.
bool says(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return v.get<double>() != 0;
    case json::value_t::object:
    case json::value_t::array:
      for (const auto& e : v)
        if (says(e)) return true;
      return false;
    default: return false;
  }
}

// Whether `v` says no, or yes, in any spelling of a flag (true, 1, "true",
// "yes", "1" and their opposites, in any case).
bool saysNo(const json& v) { return text::flag(v, text::Spellings::Words) == false; }
bool saysYes(const json& v) { return text::flag(v, text::Spellings::Words) == true; }

// The object acted on: its id (a decimal text) and name, each when known.
struct Target {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// What `v`, the member `key` of an answer, says of `t`: an "id" (or a
// "volume_id") names it by
// its id (a number, or the decimal text of one), a "name" by its name, any
// other member by its id with a number or by its name with a text, an
// object by its "id" when the id acted on is known (the id is its
// identity, whatever the name says), else by its "name". A text outside
// an id member is a name, digits or not ("2024"). A value that names nothing (null,
// true, a list, an empty text), or that cannot be told from what is known,
// is no other object.
enum class Naming { It, Another, AnotherName };

// A member that holds an id: "id", and "volume_id" as the agent's own
// results and the service's answers about a volume write it.
bool idKey(std::string_view key) { return key == "id" || key == "volume_id"; }

Naming naming(std::string_view key, const json& v, const Target& t) {
  if (v.is_object()) {
    if (idKey(key) || key == "name") return Naming::It;
    // Its ids ("id", "volume_id"), each where it reads as an id: either
    // naming another makes it another's; its name counts only where it gives
    // no id.
    if (t.id) {
      bool identified = false;
      for (const char* k : {"id", "volume_id"})
        if (const json* inner = text::findMember(v, k); inner && text::volumeIdOf(*inner)) {
          identified = true;
          if (naming("id", *inner, t) != Naming::It) return Naming::Another;
        }
      if (identified) return Naming::It;
    }
    const json* innerName = text::findMember(v, "name");
    return innerName ? naming("name", *innerName, t) : Naming::It;
  }
  if (!says(v) || v.is_boolean() || v.is_array()) return Naming::It;
  if (idKey(key)) {
    // An id member is read as ids are read (text::volumeIdOf): one that
    // reads as no id (a fraction, a blank) names nothing.
    if (!t.id) return Naming::It;
    const auto want = text::volumeIdOf(json(*t.id));
    if (!want) return v.is_string() && v.get_ref<const std::string&>() == *t.id ? Naming::It : Naming::Another;
    const auto got = text::volumeIdOf(v);
    if (!got) return Naming::It;
    return *want == *got ? Naming::It : Naming::Another;
  }
  if (key != "name" && v.is_number()) {
    if (!t.id) return Naming::It;
    auto want = numberOf(json(*t.id)), got = numberOf(v);
    if (want && got) return *want == *got ? Naming::It : Naming::Another;
    return v.is_string() && v.get_ref<const std::string&>() == *t.id ? Naming::It : Naming::Another;
  }
  if (!v.is_string() || !t.name) return Naming::It;
  return v.get_ref<const std::string&>() == *t.name ? Naming::It : Naming::AnotherName;
}

// What a value is, for a message: the JSON text as the secrets rule shows
// it (an error's words as a message shows them), shortened (never inside a
// character).
std::string shown(const json& v, bool words = false, std::span<const std::string> own = {}) {
  std::string out = (words ? shownWordsOf(v, own) : text::shownValue(v)).dump(-1, ' ', false, json::error_handler_t::replace);
  if (out.size() > 60) {
    std::size_t cut = 57;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "...";
  }
  return out;
}

// The service's own words in an answer: its error, detail or message text
// (`own`: what the request carried, hidden where a field's message quotes it).
std::string wordsOf(const json& answer, std::span<const std::string> own) {
  for (const char* k : {"error", "detail", "message", "reason", "REASON"}) {
    const json* m = text::findMember(answer, k);
    if (!m || !says(*m)) continue;
    if (m->is_string()) return m->get<std::string>();
    if (m->is_object()) {
      if (auto inner = wordsOf(*m, own); !inner.empty()) return inner;
      // All it held withheld: no words to show.
      if (auto all = shown(*m, true, own); all != "{}") return all;
      continue;
    }
    if (m->is_array()) {
      for (const auto& e : *m)
        if (e.is_string() && !e.get_ref<const std::string&>().empty()) return e.get<std::string>();
        else if (e.is_object())
          if (auto inner = wordsOf(e, own); !inner.empty()) return inner;
      return shown(*m, true, own);
    }
    if (!m->is_boolean()) return shown(*m, true, own);
  }
  return {};
}

std::string targetText(const Target& t) {
  if (t.id && t.name) return fmt::format("{} ({})", text::quote(*t.name), *t.id);
  if (t.id) return *t.id;
  if (t.name) return text::quote(*t.name);
  return "?";
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The object a Names check stands for.
Target targetOf(const Check& c, const Row& row, std::string_view path, const json* body, std::string_view name) {
  Target t;
  if (isPlaceholder(c.from)) {
    auto value = placeholderValue(row.pattern, path, c.from);
    if (!value) return t;
    if (allDigits(*value)) {
      t.id = *value;
      if (!name.empty() && c.from == firstPlaceholder(row.pattern)) t.name = std::string(name);
    } else {
      t.name = *value;
    }
    return t;
  }
  const json* v = body ? text::findMember(*body, c.from) : nullptr;
  if (!v || !says(*v)) return t;
  if (v->is_number_integer() || v->is_number_unsigned()) t.id = v->dump();
  else if (v->is_string()) t.name = v->get<std::string>();
  return t;
}

// Why `answer` does not confirm the change of `row`, or empty when it does;
// `byName` when only a name of the object acted on differs from `name`.
std::string refusal(const Row* row, std::string_view path, const std::optional<json>& body,
                    const std::optional<json>& answer, std::string_view name, std::string& said, bool& byName) {
  if (!answer || !answer->is_object()) return {};
  const json& a = *answer;
  // The service's words never show what the same answer withholds.
  // A field's message that quotes what the request carried is read with
  // that hidden, as the error answer's detail is.
  const std::vector<std::string> carried = body ? text::credentialTexts(*body) : std::vector<std::string>{};
  said = text::shownText(wordsOf(a, carried), {}, {}, text::credentialTexts(a));
  const json* error = text::findMember(a, "error");
  const bool erred = error && holdsError(*error);
  const json* ok = text::findMember(a, "ok");
  const bool no = ok && saysNo(*ok);
  if (!said.empty() && (erred || no)) return "it said " + text::quote(said);
  if (erred) return "its answer carries an error";
  if (no) return fmt::format("it answered \"ok\": {}", shown(*ok));
  if (!row) return {};
  auto because = [&](std::string why) { return said.empty() ? why : why + "; it said " + text::quote(said); };
  const json* sent = body && body->is_object() ? &*body : nullptr;
  // An "id" that is the one acted on names the object, whatever name the
  // other members give it: a rename, not another object.
  std::vector<std::string_view> byId;
  for (const auto& c : row->checks) {
    if (c.kind != Check::Kind::Names || !idKey(c.key)) continue;
    const json* v = memberAt(a, c.key);
    const Target t = targetOf(c, *row, path, sent, name);
    if (v && t.id && says(*v) && naming(c.key, *v, t) == Naming::It) byId.push_back(c.from);
  }
  for (const auto& c : row->checks) {
    const json* v = memberAt(a, c.key);
    if (!v || v->is_null()) continue;
    switch (c.kind) {
      case Check::Kind::Flag:
        if (saysNo(*v)) return because(fmt::format("{} is {}", text::quote(c.key), shown(*v)));
        break;
      case Check::Kind::Echo: {
        const json* asked = sent ? text::findMember(*sent, c.from) : nullptr;
        if (!asked || asked->is_null()) break;
        if (c.skip && text::sameValue(*asked, *c.skip, c.as)) break;
        if (v->is_string() && v->get_ref<const std::string&>().empty() && !(asked->is_string() && asked->get_ref<const std::string&>().empty()))
          break;  // an empty text says nothing
        // A portal's port may come in a member of its own.
        if (!text::sameValue(*v, *asked, c.as, c.as == Check::Portal ? memberAt(a, "port") : nullptr))
          return because(fmt::format("{} is {}, not {}", text::quote(c.key), shown(*v), shown(*asked)));
        break;
      }
      case Check::Kind::Cleared: {
        const json* asked = sent ? text::findMember(*sent, c.from) : nullptr;
        if (asked && *asked == json("") && saysYes(*v))
          return because(fmt::format("{} is {} after {} was cleared", text::quote(c.key), shown(*v), text::quote(c.from)));
        break;
      }
      case Check::Kind::Names: {
        const Target t = targetOf(c, *row, path, sent, name);
        const Naming n = naming(c.key, *v, t);
        if (n == Naming::It) break;
        // Its id said which object it is: another name is its name now (but
        // another id is another object).
        if (n == Naming::AnotherName && std::find(byId.begin(), byId.end(), c.from) != byId.end()) break;
        byName = n == Naming::AnotherName && isPlaceholder(c.from);
        return because(
            fmt::format("{} is {}, not the one acted on ({})", text::quote(c.key), shown(*v), targetText(t)));
      }
    }
  }
  return {};
}

}  // namespace

const Row* findChange(std::string_view method, std::string_view path) {
  const Row* best = nullptr;
  int bestScore = -1;
  for (const Row& r : changeTable()) {
    if (r.method != method) continue;
    const int score = matchScore(r.pattern, path);
    if (score > bestScore) best = &r, bestScore = score;
  }
  return best;
}

bool isChange(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return false;
  const Row* row = findChange(method, path);
  return !row || row->kind == Row::Change;
}

bool judgesByName(std::string_view method, std::string_view path) {
  const Row* row = findChange(method, path);
  if (!row || row->kind != Row::Change) return false;
  const std::string_view first = firstPlaceholder(row->pattern);
  for (const auto& c : row->checks)
    if (c.kind == Check::Kind::Names && c.from == first) return true;
  return false;
}

bool needsName(std::string_view method, std::string_view path, const std::optional<json>& body,
               const std::optional<json>& answer) {
  if (!isChange(method, path)) return false;
  // Judged with a name no answer holds: only a member compared by name fails so.
  std::string said;
  bool byName = false;
  (void)refusal(findChange(method, path), path, body, answer, std::string_view("\x01", 1), said, byName);
  return byName;
}

bool holdsError(const json& error) { return says(error); }

sys::Status checkChange(std::string_view method, std::string_view path, const std::optional<json>& body,
                        const std::optional<json>& answer, std::string_view name, int status) {
  if (!isChange(method, path)) return {};
  RefusedError cause;
  const std::string why = refusal(findChange(method, path), path, body, answer, name, cause.Said, cause.ByName);
  if (why.empty()) return {};
  cause.Method = std::string(method);
  cause.Path = std::string(path);
  cause.Status = status;
  return sys::fail(
      sys::Error::typed(fmt::format("the service did not confirm {} {}: {}", method, path, why), std::move(cause)));
}

}  // namespace vorn::api
