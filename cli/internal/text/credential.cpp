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
constexpr std::array<std::string_view, 17> kNouns = {
    "password", "passwords", "passwd", "pwd", "passphrase", "secret", "secrets", "token", "tokens",
    "authorization", "cookie", "cookies", "credential", "credentials", "apikey", "passcode", "passcodes",
};
// Parts that are one only as they stand ("obsession" is not a session, nor
// "spin" a PIN): a session, a pre-shared key, a PIN, a one-time password,
// and the "user:password" of basic authentication.
constexpr std::array<std::string_view, 13> kWords = {"bearer", "jwt",  "session", "sessions", "sessionid", "sessionids",
                                                     "sid",    "psk",  "pin",     "pins",     "otp",       "otps",
                                                     "auth"};
constexpr std::array<std::string_view, 10> kKeyKinds = {"secret",  "private", "recovery", "api",    "encryption",
                                                        "master",  "signing", "hmac",     "shared", "preshared"};
// Codes that stand in for a password ("recovery_code", "backup_codes").
constexpr std::array<std::string_view, 2> kCodeKinds = {"recovery", "backup"};
constexpr std::array<std::string_view, 2> kCarriers = {"envfile", "miniosetupscript"};
// After the credential: an id, kind, count, limit, moment, use, place or
// state of it ("token_id", "tokens_used", "password_set_at", "secret_arn",
// "private_key_file").
constexpr std::array<std::string_view, 39> kAbout = {
    "id",    "ids",    "type",  "kind",   "count",   "limit",  "max",    "min",   "at",
    "used",  "expires", "expiry", "ttl",  "source",  "arn",    "url",    "file",  "path",
    "name",  "label",  "state", "status", "set",     "length", "fingerprint", "version",
    // What is asked of it, its rules, and whether something is behind one
    // ("secret_questions", "password_policy", "password_protected").
    "question", "questions", "policy", "policies", "rule", "rules", "protected",
    // How it is used ("auth_method", "auth_mode", "auth_provider").
    "method", "methods", "mode", "scheme", "provider", "providers",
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

// A part without the digits that number it ("password2", "token0").
std::string_view unnumbered(std::string_view w) {
  std::size_t end = w.size();
  while (end > 0 && w[end - 1] >= '0' && w[end - 1] <= '9') --end;
  return end == 0 ? w : w.substr(0, end);
}

// Whether words[i] names a credential, given the words before it.
bool credentialPart(const std::vector<std::string>& words, std::size_t i) {
  const std::string_view w = unnumbered(words[i]);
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

// The names a credential's record gives its secret ("token": {"value": ...},
// "credentials": [{"pass": ...}]).
constexpr std::array<std::string_view, 9> kGeneric = {"value", "values", "key",  "keys", "pass",
                                                      "secret", "secrets", "data", "plain"};

bool generic(std::string_view name) { return oneOf(credentialName(name), kGeneric); }

// What a member named `name` holds, inside the member (or the list) named
// `parent`: its own name's kind, or, for a generic name, one credential when
// the parent is named like one ("token.value", "tokens[].value") or the two
// names together make one ("recovery.key").
CredentialName kindIn(std::string_view parent, std::string_view name) {
  const CredentialName own = credentialIn(name);
  if (own != CredentialName::None || parent.empty() || !generic(name)) return own;
  if (isCredential(parent) || isCredential(std::string(parent) + "_" + std::string(name))) return CredentialName::One;
  return CredentialName::None;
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

// Whether `s` is a URL whose query carries a value under a credential's
// name ("https://x/y?token=...").
bool urlCarriesCredential(std::string_view s) {
  const auto scheme = s.find("://");
  if (scheme == std::string_view::npos) return false;
  const auto q = s.find('?', scheme);
  if (q == std::string_view::npos) return false;
  std::string_view query = s.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size() && isCredential(pair.substr(0, eq))) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

template <class J>
bool carriesURLCredential(const J& v) {
  if (v.is_string()) return urlCarriesCredential(v.template get_ref<const std::string&>());
  if (v.is_array())
    for (const auto& e : v)
      if (carriesURLCredential(e)) return true;
  return false;
}

// A word of letters, as a message writes it ("expired,", "(again)", "don't").
bool letters(std::string_view w) {
  while (!w.empty() && std::string_view(",.;:!?)").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  while (!w.empty() && w.front() == '(') w.remove_prefix(1);
  if (w.empty()) return false;
  for (char c : w)
    if (!(isWordChar(c) && !(c >= '0' && c <= '9')) && c != '\'' && c != '-') return false;
  return true;
}

// A text of words: two words of letters or more, apart ("must be 12
// characters or more"), unlike a secret ("Tr0ub4dor&3", "u:secret", "Bearer x1").
bool wordsText(std::string_view s) {
  // A credential as a header writes it ("Bearer x", "Basic x") is none.
  const std::string first = asciiLower(s.substr(0, s.find_first_of(" \t\n")));
  for (std::string_view scheme : {"bearer", "basic", "token", "digest", "negotiate"})
    if (first == scheme) return false;
  int words = 0;
  bool spaced = false;
  while (!s.empty()) {
    const auto at = s.find_first_of(" \t\n");
    if (at == 0) {
      spaced = true;
      s.remove_prefix(1);
      continue;
    }
    if (letters(s.substr(0, at))) ++words;
    if (at == std::string_view::npos) break;
    spaced = true;
    s.remove_prefix(at);
  }
  return spaced && words >= 2;
}

template <class J>
bool message(const J& v) {
  if (v.is_string()) return wordsText(v.template get_ref<const std::string&>());
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v)
    if (!e.is_string() || !wordsText(e.template get_ref<const std::string&>())) return false;
  return true;
}

// Whether the member `name` (inside `parent`) holding `v` is left out.
template <class J>
bool withheldMember(std::string_view parent, std::string_view name, const J& v, const Shown& shown, Messages messages) {
  if (shown.contains(credentialName(name))) return false;
  const CredentialName kind = kindIn(parent, name);
  // A record's secret is shown with the record its command shows.
  if (kind != CredentialName::None && credentialIn(name) == CredentialName::None && shown.contains(credentialName(parent)))
    return false;
  if (messages == Messages::Shown && kind != CredentialName::None && message(v)) return false;
  return withheldValue(kind, v) || carriesURLCredential(v);
}

template <class J>
J without(const J& v, const Shown& shown, std::string_view parent, Messages messages) {
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withheldMember(parent, it.key(), it.value(), shown, messages)) continue;
      out[it.key()] = without(it.value(), shown, it.key(), messages);
    }
    return out;
  }
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(without(e, shown, parent, messages));
    return out;
  }
  return v;
}

template <class J>
bool carries(const J& v, const Shown& shown, std::string_view parent) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withheldMember(parent, it.key(), it.value(), shown, Messages::Withheld)) return true;
      if (carries(it.value(), shown, it.key())) return true;
    }
    return false;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (carries(e, shown, parent)) return true;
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

void texts(const nlohmann::json& v, std::string_view parent, Messages messages, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withheldMember(parent, it.key(), it.value(), {}, messages)) scalars(it.value(), out);
      texts(it.value(), it.key(), messages, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) texts(e, parent, messages, out);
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
  return unnumbered(words[*last]).ends_with('s') ? CredentialName::Many : CredentialName::One;
}

bool isCredential(std::string_view name) { return credentialIn(name) != CredentialName::None; }

bool withholds(std::string_view name, const nlohmann::json& v) { return withholds({}, name, v); }
bool withholds(std::string_view name, const nlohmann::ordered_json& v) { return withholds({}, name, v); }
bool withholds(std::string_view parent, std::string_view name, const nlohmann::json& v) {
  return withheldMember(parent, name, v, {}, Messages::Withheld);
}
bool withholds(std::string_view parent, std::string_view name, const nlohmann::ordered_json& v) {
  return withheldMember(parent, name, v, {}, Messages::Withheld);
}

bool isMessage(const nlohmann::json& v) { return message(v); }

std::string credentialName(std::string_view name) {
  std::string bare;
  for (char c : name)
    if (isWordChar(c)) bare += asciiLower(c);
  return bare;
}

nlohmann::json withoutCredentials(const nlohmann::json& v, const Shown& shown, Messages messages) {
  return without(v, shown, {}, messages);
}
nlohmann::ordered_json withoutCredentials(const nlohmann::ordered_json& v, const Shown& shown, Messages messages) {
  return without(v, shown, {}, messages);
}

bool carriesCredentials(const nlohmann::json& v, const Shown& shown) { return carries(v, shown, {}); }
bool carriesCredentials(const nlohmann::ordered_json& v, const Shown& shown) { return carries(v, shown, {}); }

std::vector<std::string> credentialTexts(const nlohmann::json& v, Messages messages) {
  std::vector<std::string> out;
  texts(v, {}, messages, out);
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
