#include "cli/internal/text/credential.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "cli/internal/text/ascii.hpp"

namespace vorn::text {
namespace {

bool isLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isWordChar(char c) { return isLower(c) || isUpper(c); }

// The parts of a name, in lower case: split at every other character and
// where lower case turns upper ("secretAccessKey", "APIKey" -> api, key).
std::vector<std::string> parts(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  auto cut = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    if (!isWordChar(c)) {
      cut();
      continue;
    }
    if (isUpper(c) && i > 0) {
      const char prev = name[i - 1];
      const bool nextLower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      if (isLower(prev) || (isUpper(prev) && nextLower)) cut();
    }
    cur += asciiLower(c);
  }
  cut();
  return out;
}

// Parts that are or end in a credential ("smbpassword", "accesstoken").
constexpr std::array<std::string_view, 15> kNouns = {
    "password", "passwords", "passwd", "pwd", "passphrase", "secret", "secrets", "token", "tokens",
    "authorization", "cookie", "cookies", "credential", "credentials", "apikey",
};
// Parts that are one only as they stand ("obsession" is not a session).
constexpr std::array<std::string_view, 7> kWords = {"bearer", "jwt", "session", "sessions", "sessionid", "sessionids",
                                                    "sid"};
constexpr std::array<std::string_view, 6> kKeyKinds = {"secret", "private", "recovery", "api", "encryption", "master"};
// Codes that stand in for a password ("recovery_code", "backup_codes").
constexpr std::array<std::string_view, 2> kCodeKinds = {"recovery", "backup"};
constexpr std::array<std::string_view, 2> kCarriers = {"envfile", "miniosetupscript"};
// After the credential: an id, kind, count, limit, moment, use, place or
// state of it ("token_id", "tokens_used", "password_set_at", "secret_arn",
// "private_key_file").
constexpr std::array<std::string_view, 33> kAbout = {
    "id",    "ids",    "type",  "kind",   "count",   "limit",  "max",    "min",   "at",
    "used",  "expires", "expiry", "ttl",  "source",  "arn",    "url",    "file",  "path",
    "name",  "label",  "state", "status", "set",     "length", "fingerprint", "version",
    // What is asked of it, its rules, and whether something is behind one
    // ("secret_questions", "password_policy", "password_protected").
    "question", "questions", "policy", "policies", "rule", "rules", "protected",
};
// Before it: a question or a bound ("has_password", "max_tokens").
constexpr std::array<std::string_view, 6> kAsking = {"has", "is", "num", "max", "min", "total"};

bool oneOf(std::string_view w, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool keyWord(std::string_view w) { return w == "key" || w == "keys"; }
bool codeWord(std::string_view w) { return w == "code" || w == "codes"; }
bool sessionWord(std::string_view w) { return w == "session" || w == "sessions"; }
bool idWord(std::string_view w) { return w == "id" || w == "ids"; }

// Whether words[i] names a credential, given the words before it.
bool credentialPart(const std::vector<std::string>& words, std::size_t i) {
  const std::string& w = words[i];
  for (std::string_view noun : kNouns)
    if (w.ends_with(noun)) return true;
  if (oneOf(w, kWords)) return true;
  if (keyWord(w)) {
    for (std::size_t j = 0; j < i; j++)
      if (oneOf(words[j], kKeyKinds)) return true;
    return false;
  }
  if (codeWord(w)) {
    for (std::size_t j = 0; j < i; j++)
      if (oneOf(words[j], kCodeKinds)) return true;
    return false;
  }
  // One word made of a kind and a key or code: "secretkey", "privatekeys",
  // "recoverycodes".
  for (std::string_view end : {"key", "keys"})
    if (w.size() > end.size() && w.ends_with(end))
      for (std::string_view kind : kKeyKinds)
        if (w.starts_with(kind)) return true;
  for (std::string_view end : {"code", "codes"})
    if (w.size() > end.size() && w.ends_with(end))
      for (std::string_view kind : kCodeKinds)
        if (w.starts_with(kind)) return true;
  // A session's id is what signs the session in ("session_id", "sessionId").
  if (idWord(w) && i > 0 && sessionWord(words[i - 1])) return true;
  return false;
}

using Shown = std::set<std::string, std::less<>>;

bool withheldName(std::string_view name, const Shown& shown) {
  return isCredential(name) && !shown.contains(credentialName(name));
}

// Whether the value of a member named as `kind` says is withheld.
template <class J>
bool withheldValue(CredentialName kind, const J& v) {
  if (kind == CredentialName::None) return false;
  if (v.is_string() || v.is_binary()) return true;
  if (v.is_number()) return kind == CredentialName::One;
  if (v.is_array()) {
    for (const auto& e : v)
      if (!e.is_object() && withheldValue(CredentialName::One, e)) return true;
    return false;
  }
  return false;  // true, false, null, an object
}

template <class J>
J without(const J& v, const Shown& shown) {
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withheldName(it.key(), shown) && withheldValue(credentialIn(it.key()), it.value())) continue;
      out[it.key()] = without(it.value(), shown);
    }
    return out;
  }
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(without(e, shown));
    return out;
  }
  return v;
}

template <class J>
bool carries(const J& v, const Shown& shown) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withheldName(it.key(), shown) && withheldValue(credentialIn(it.key()), it.value())) return true;
      if (carries(it.value(), shown)) return true;
    }
    return false;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (carries(e, shown)) return true;
  }
  return false;
}

// The texts and numbers of `v`, as written, outside its objects.
void scalars(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const auto& e : v) scalars(e, out);
  } else if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_number()) {
    out.push_back(v.dump());
  }
}

void texts(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withholds(it.key(), it.value())) scalars(it.value(), out);
      texts(it.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) texts(e, out);
  }
}

}  // namespace

CredentialName credentialIn(std::string_view name) {
  if (oneOf(credentialName(name), kCarriers)) return CredentialName::One;
  const auto words = parts(name);
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < words.size(); i++)
    if (credentialPart(words, i)) last = i;
  if (!last) return CredentialName::None;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > *last && oneOf(words[i], kAbout)) return CredentialName::None;
    if (i < *last && oneOf(words[i], kAsking)) return CredentialName::None;
  }
  return words[*last].ends_with('s') ? CredentialName::Many : CredentialName::One;
}

bool isCredential(std::string_view name) { return credentialIn(name) != CredentialName::None; }

bool withholds(std::string_view name, const nlohmann::json& v) { return withheldValue(credentialIn(name), v); }
bool withholds(std::string_view name, const nlohmann::ordered_json& v) {
  return withheldValue(credentialIn(name), v);
}

std::string credentialName(std::string_view name) {
  std::string bare;
  for (char c : name)
    if (isWordChar(c)) bare += asciiLower(c);
  return bare;
}

nlohmann::json withoutCredentials(const nlohmann::json& v, const Shown& shown) { return without(v, shown); }
nlohmann::ordered_json withoutCredentials(const nlohmann::ordered_json& v, const Shown& shown) {
  return without(v, shown);
}

bool carriesCredentials(const nlohmann::json& v, const Shown& shown) { return carries(v, shown); }
bool carriesCredentials(const nlohmann::ordered_json& v, const Shown& shown) { return carries(v, shown); }

std::vector<std::string> credentialTexts(const nlohmann::json& v) {
  std::vector<std::string> out;
  texts(v, out);
  return out;
}

std::string hideSecrets(std::string_view text, std::span<const std::string> secrets) {
  // Each secret as given, and its characters without the dashes and spaces
  // that group them.
  struct Secret {
    std::string_view whole;
    std::string bare;
  };
  auto grouping = [](char c) { return c == '-' || c == ' '; };
  std::vector<Secret> known;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    Secret k{s, {}};
    for (char c : s)
      if (!grouping(c)) k.bare += c;
    known.push_back(std::move(k));
  }
  if (known.empty()) return std::string(text);
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Where a secret written at `at` ends: as given, or its characters with
  // dashes or spaces between them (a key written XXXXX-XXXXX-...); 0 for none.
  auto endOf = [&](const Secret& k, std::size_t at) {
    std::size_t best = 0;
    if (text.substr(at).starts_with(k.whole)) best = at + k.whole.size();
    if (!k.bare.empty() && text[at] == k.bare[0]) {
      std::size_t i = at + 1, n = 1;
      for (; n < k.bare.size(); n++, i++) {
        while (i < text.size() && grouping(text[i])) i++;
        if (i >= text.size() || text[i] != k.bare[n]) break;
      }
      if (n == k.bare.size()) best = std::max(best, i);
    }
    return best;
  };
  // One pass, the longest secret that starts at each place first: what
  // stands for one is never searched again. A secret counts where it stands
  // whole, not run together with letters or digits on either side: a short
  // one ("b") leaves the words that hold its letters alone.
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = 0;
    if (at == 0 || !alnum(text[at - 1]))
      for (const auto& k : known) {
        const std::size_t e = endOf(k, at);
        if (e > end && (e == text.size() || !alnum(text[e]))) end = e;
      }
    if (end == 0) {
      out += text[at++];
      continue;
    }
    out += kHidden;
    at = end;
  }
  return out;
}

void hideSecretsIn(nlohmann::json& v, std::span<const std::string> secrets) {
  if (v.is_string()) {
    v = hideSecrets(v.get_ref<const std::string&>(), secrets);
  } else if (v.is_array()) {
    for (auto& e : v) hideSecretsIn(e, secrets);
  } else if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      nlohmann::json e = std::move(it.value());
      hideSecretsIn(e, secrets);
      out[hideSecrets(it.key(), secrets)] = std::move(e);
    }
    v = std::move(out);
  }
}

}  // namespace vorn::text
