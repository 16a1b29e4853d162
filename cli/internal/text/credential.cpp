// What a value withholds by its structure: the members named for secret
// material, at any depth, and the secrets inside a credential's record.
#include "cli/internal/text/credential.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/credential_rules.hpp"

namespace vorn::text {

using namespace detail;

namespace {

// Where a member stands: the name of the member (or list) holding it, and
// whether that, or one around it, is a credential's record or list
// ("tokens": [{...}], "auth": {...}, "keys": [{...}]).
struct Where {
  std::string_view parent;
  bool underCredential = false;
};

// What a member named `name` at `w` holds: its own name's kind ("token",
// "key"), or, for a holder's name, one credential inside a credential's
// record ("token.value", "tokens[].value", "auth.basic") or where the two
// names make one ("recovery.key").
CredentialName kindAt(const Where& w, std::string_view name) {
  if (const CredentialName own = credentialIn(name); own != CredentialName::None) return own;
  if (const CredentialName key = keyName(name); key != CredentialName::None) return key;
  if (!holdsSecret(name)) return CredentialName::None;
  if (w.underCredential) return CredentialName::One;
  if (!w.parent.empty() && isCredential(std::string(w.parent) + "_" + std::string(name))) return CredentialName::One;
  return CredentialName::None;
}

// Whether the value of a member named as `kind` says is withheld: a text,
// or a list carrying one outside its objects. A number or a flag is a
// setting or a count, never the credential ("pin_digits": 6, "tokens": 3).
template <class J>
bool withheldValue(CredentialName kind, const J& v) {
  if (kind == CredentialName::None) return false;
  if (v.is_string() || v.is_binary()) return true;
  if (v.is_array()) {
    for (const auto& e : v)
      if (!e.is_object() && withheldValue(CredentialName::One, e)) return true;
    return false;
  }
  return false;  // a number, true, false, null, an object
}

// What identifies or describes an object, and so is never read as words
// quoting the answer's secrets: its ids, names, labels, kind, how it is
// used, its state and its dates ("id", "label", "user_email", "state",
// "created_at", "last_used_at").
constexpr std::array<std::string_view, 26> kDescribing = {
    "id",     "ids",    "name",     "names",  "label",  "labels",  "type",    "types", "kind",
    "method", "methods", "scheme",  "provider", "state", "status", "email",   "at",    "date",
    "created", "updated", "expires", "expiry", "fingerprint", "description", "mode", "algorithm",
};

bool describing(std::string_view name) {
  const auto words = parts(name);
  return !words.empty() && oneOf(words.back(), kDescribing);
}

// Whether the member `name` (at `w`) holding `v` is left out.
template <class J>
bool withheldMember(const Where& w, std::string_view name, const J& v, const Shown& shown) {
  if (shown.contains(credentialName(name))) return false;
  // A record shown on purpose shows its secret; what is named as another
  // credential inside it is not shown with it.
  if (!w.parent.empty() && shown.contains(credentialName(w.parent)) && !isCredential(name)) return false;
  return withheldValue(kindAt(w, name), v);
}

// Where the members of the member `name` (at `w`) stand.
Where inside(const Where& w, std::string_view name, const Shown& shown) {
  if (shown.contains(credentialName(name))) return {name, false};
  return {name, w.underCredential || recordName(name)};
}

template <class J>
J without(const J& v, const Shown& shown, const Where& w) {
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withheldMember(w, it.key(), it.value(), shown)) continue;
      out[it.key()] = without(it.value(), shown, inside(w, it.key(), shown));
    }
    return out;
  }
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(without(e, shown, w));
    return out;
  }
  return v;
}

template <class J>
bool carries(const J& v, const Shown& shown, const Where& w) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withheldMember(w, it.key(), it.value(), shown)) return true;
      if (carries(it.value(), shown, inside(w, it.key(), shown))) return true;
    }
    return false;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (carries(e, shown, w)) return true;
  }
  return false;
}

// The texts and numbers of `v`, as written, outside its objects.
template <class J>
void scalars(const J& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const auto& e : v) scalars(e, out);
  } else if (v.is_string()) {
    out.push_back(v.template get<std::string>());
  } else if (v.is_number()) {
    out.push_back(v.dump());
  }
}

template <class J>
void texts(const J& v, const Shown& shown, const Where& w, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withheldMember(w, it.key(), it.value(), shown)) scalars(it.value(), out);
      texts(it.value(), shown, inside(w, it.key(), shown), out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) texts(e, shown, w, out);
  }
}


}  // namespace

bool withholds(std::string_view name, const nlohmann::json& v) { return withholds({}, name, v); }
bool withholds(std::string_view name, const nlohmann::ordered_json& v) { return withholds({}, name, v); }
bool withholds(std::string_view parent, std::string_view name, const nlohmann::json& v) {
  return withheldMember(Where{parent, recordName(parent)}, name, v, {});
}
bool withholds(std::string_view parent, std::string_view name, const nlohmann::ordered_json& v) {
  return withheldMember(Where{parent, recordName(parent)}, name, v, {});
}

namespace {

// Where the members of a value held by the member `parent` stand.
Where holder(std::string_view parent, const Shown& shown) {
  if (parent.empty()) return {};
  return inside(Where{}, parent, shown);
}

}  // namespace

nlohmann::json withoutCredentials(const nlohmann::json& v, const Shown& shown, std::string_view parent) {
  return without(v, shown, holder(parent, shown));
}
nlohmann::ordered_json withoutCredentials(const nlohmann::ordered_json& v, const Shown& shown,
                                          std::string_view parent) {
  return without(v, shown, holder(parent, shown));
}

bool carriesCredentials(const nlohmann::json& v, const Shown& shown, std::string_view parent) {
  return carries(v, shown, holder(parent, shown));
}
bool carriesCredentials(const nlohmann::ordered_json& v, const Shown& shown, std::string_view parent) {
  return carries(v, shown, holder(parent, shown));
}

std::vector<std::string> credentialTexts(const nlohmann::json& v, const Shown& shown) {
  std::vector<std::string> out;
  texts(v, shown, {}, out);
  return out;
}
std::vector<std::string> credentialTexts(const nlohmann::ordered_json& v, const Shown& shown) {
  std::vector<std::string> out;
  texts(v, shown, {}, out);
  return out;
}

bool describes(std::string_view name) { return describing(name); }

}  // namespace vorn::text
