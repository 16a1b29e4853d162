#include "cli/internal/text/credential.hpp"

#include <algorithm>
#include <array>
#include <cctype>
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
constexpr std::array<std::string_view, 53> kAbout = {
    "id",    "ids",    "type",  "kind",   "count",   "limit",  "max",    "min",   "at",
    "used",  "expires", "expiry", "ttl",  "source",  "arn",    "url",    "file",  "path",
    "name",  "label",  "state", "status", "set",     "length", "fingerprint", "version",
    // What is asked of it, its rules, and whether something is behind one
    // ("secret_questions", "password_policy", "password_protected").
    "question", "questions", "policy", "policies", "rule", "rules", "protected",
    // How it is used ("auth_method", "auth_mode", "auth_provider").
    "method", "methods", "mode", "scheme", "provider", "providers",
    // Its settings: how long it lasts, how it is made, whether it is on
    // ("session_timeout", "token_lifetime_days", "pin_digits", "otp_enabled").
    "timeout", "timeouts", "lifetime", "days", "hours", "minutes", "seconds", "digits", "enabled", "disabled",
    "required", "duration", "interval", "age",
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

// The names a credential's record gives the secret it holds ("token":
// {"value": ...}, "credentials": [{"pass": ...}], "auth": {"basic": ...}).
// Nothing else of such a record is secret: its id, label, name, scopes,
// prefix, creator, state, dates and last address describe it.
constexpr std::array<std::string_view, 13> kHolders = {"value", "values", "key",   "keys",   "pass",
                                                       "secret", "secrets", "hash", "hashes", "data",
                                                       "plain",  "basic",  "digest"};

bool holdsSecret(std::string_view name) { return oneOf(credentialName(name), kHolders); }

// A member named "key" or "keys" alone holds key material wherever it stands
// ("s3": {"key": ...}); a name that only has a key in it ("access_key",
// "key_type") is no credential.
CredentialName keyName(std::string_view name) {
  const std::string bare = credentialName(name);
  if (bare == "key") return CredentialName::One;
  if (bare == "keys") return CredentialName::Many;
  return CredentialName::None;
}

// Whether a member named `name` is a credential's record or list, inside
// which its holders are secret.
bool recordName(std::string_view name) { return isCredential(name) || keyName(name) != CredentialName::None; }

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
  return withheldMember(Where{parent, recordName(parent)}, name, v, {});
}
bool withholds(std::string_view parent, std::string_view name, const nlohmann::ordered_json& v) {
  return withheldMember(Where{parent, recordName(parent)}, name, v, {});
}

std::string credentialName(std::string_view name) {
  std::string bare;
  for (char c : name)
    if (isWordChar(c)) bare += asciiLower(c);
  return bare;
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

bool secretShaped(std::string_view value) {
  if (value.size() < 8 || value == kHidden) return false;
  bool lettersOnly = true;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) lettersOnly = false;
  }
  return !lettersOnly;
}

namespace {

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `s` as a URL's query writes it: every byte but letters, digits and
// "-._~" as %XX (upper- or lower-case digits), a blank as "+" where `form`.
std::string urlEncoded(std::string_view s, bool lowerHex, bool form) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* hex = lowerHex ? kLower : kUpper;
  std::string out;
  for (unsigned char c : s) {
    if (alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && form) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// `s` in base64, standard or URL-safe, without its padding.
std::string base64(std::string_view s, bool urlSafe) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* abc = urlSafe ? kURL : kStd;
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += abc[(n >> 18) & 63], out += abc[(n >> 12) & 63], out += abc[(n >> 6) & 63], out += abc[n & 63];
  }
  if (i + 1 == s.size()) {
    const unsigned n = static_cast<unsigned char>(s[i]) << 16;
    out += abc[(n >> 18) & 63], out += abc[(n >> 12) & 63];
  } else if (i + 2 == s.size()) {
    const unsigned n = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += abc[(n >> 18) & 63], out += abc[(n >> 12) & 63], out += abc[(n >> 6) & 63];
  }
  return out;
}

}  // namespace

namespace {

// `s` as hexadecimal digits, two per byte, in upper or lower case.
std::string hexOf(std::string_view s, bool lower) {
  const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// What groups a secret's characters where a text writes it: dashes and
// blanks ("ABCDE-FGHJK", "ABCDE FGHJK"), and the line breaks of a text
// that wraps it.
bool grouping(char c) { return c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A line break or tab as a JSON text escapes it ("\\n"), where a text
// quotes JSON or shows an object's compact JSON: its length at `at`, or 0.
std::size_t escapedBreak(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '\\') return 0;
  const char c = text[at + 1];
  return c == 'n' || c == 'r' || c == 't' ? 2 : 0;
}

// Whether a secret found at `at` stands apart from what comes before it:
// at the start, after anything but a letter or digit, or after an escape
// that ends in one (a URL's "%3D", JSON's "\\n").
bool standsApart(std::string_view text, std::size_t at) {
  if (at == 0 || !alnum(text[at - 1])) return true;
  if (at >= 3 && text[at - 3] == '%' && std::isxdigit(static_cast<unsigned char>(text[at - 2])) &&
      std::isxdigit(static_cast<unsigned char>(text[at - 1])))
    return true;
  return at >= 2 && escapedBreak(text, at - 2) == 2;
}

// How long a secret must be to be looked for inside other words: shorter
// ones stand for themselves only where they are the whole text.
constexpr std::size_t kFoundInWords = 8;

// `text` with each of `secrets` replaced whole by kHidden wherever it
// stands (see hideSecrets); `inWords` says which are looked for inside
// other words.
template <class InWords>
std::string hideValues(std::string_view text, std::span<const std::string> secrets, InWords inWords) {
  for (const auto& s : secrets)
    if (!s.empty() && text == s) return std::string(kHidden);
  // Each secret as given, with its characters also found when dashes,
  // blanks or line breaks group them; and as a URL, base64 or hexadecimal
  // writes it.
  struct Secret {
    std::string whole;
    std::string bare;  // without the grouping; empty for an encoded form
  };
  std::vector<Secret> known;
  auto add = [&](std::string form, std::string bare) {
    if (form.empty()) return;
    for (const auto& k : known)
      if (k.whole == form) return;
    known.push_back({std::move(form), std::move(bare)});
  };
  for (const auto& s : secrets) {
    if (!inWords(s)) continue;
    std::string bare;
    for (char c : s)
      if (!grouping(c)) bare += c;
    add(s, std::move(bare));
    for (bool lower : {false, true})
      for (bool form : {false, true}) add(urlEncoded(s, lower, form), {});
    const std::string b64 = base64(s, false);
    add(b64, {});
    add(base64(s, true), {});
    // With its padding.
    if (const std::size_t pad = (4 - b64.size() % 4) % 4; pad) add(b64 + std::string(pad, '='), {});
    add(hexOf(s, true), {});
    add(hexOf(s, false), {});
  }
  if (known.empty()) return std::string(text);
  // Where a secret written at `at` ends: as given, or its characters with
  // grouping between them (a key written XXXXX-XXXXX-...); 0 for none.
  auto endOf = [&](const Secret& k, std::size_t at) {
    std::size_t best = 0;
    if (text.substr(at).starts_with(k.whole)) best = at + k.whole.size();
    if (!k.bare.empty() && text[at] == k.bare[0]) {
      std::size_t i = at + 1, n = 1;
      for (; n < k.bare.size(); n++, i++) {
        for (;;) {
          if (i < text.size() && grouping(text[i]))
            i++;
          else if (const std::size_t n = escapedBreak(text, i))
            i += n;
          else
            break;
        }
        if (i >= text.size() || text[i] != k.bare[n]) break;
      }
      if (n == k.bare.size()) best = std::max(best, i);
    }
    return best;
  };
  // One pass, the longest secret that starts at each place first: what
  // stands for one is never searched again. A secret counts where it stands
  // whole, not run together with letters or digits on either side.
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = 0;
    if (standsApart(text, at))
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

// An answer's own withheld values, where its words quote them: known too,
// but not what the user chose, so one that could be a word ("everyone",
// "is required") is replaced only where it is the whole text.
std::string hideHeld(std::string_view text, std::span<const std::string> held) {
  return hideValues(text, held, [](const std::string& s) { return secretShaped(s); });
}

}  // namespace

std::string hideSecrets(std::string_view text, std::span<const std::string> secrets) {
  // The invocation's own secrets are known exactly: whatever their letters,
  // each is looked for inside other words once it is long enough not to be
  // one by chance (a PIN "4711" or a word "good" would hide every "4711"
  // and "good", and so say what the secret is).
  return hideValues(text, secrets, [](const std::string& s) { return s.size() >= kFoundInWords && s != kHidden; });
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

namespace {

bool nameChar(char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

namespace {

// A "%XX" escape of `hex` (two digits, either case) at `at`.
bool escapeAt(std::string_view words, std::size_t at, std::string_view hex) {
  return at + 3 <= words.size() && words[at] == '%' && asciiLower(words.substr(at + 1, 2)) == asciiLower(hex);
}

// Where the value of an assignment starting at `at` ends when it is not
// quoted: at a blank or what ends it in a query, a list or a sentence; in
// a URL-encoded parameter (`encoded`), also at an escaped "&", blank, "#"
// or quote.
std::size_t endOfValue(std::string_view words, std::size_t at, bool encoded = false) {
  std::size_t k = at;
  while (k < words.size() && !blank(words[k]) && std::string_view("\n\r&,;)]}>\"'").find(words[k]) == std::string_view::npos) {
    if (encoded && (escapeAt(words, k, "26") || escapeAt(words, k, "20") || escapeAt(words, k, "23") ||
                    escapeAt(words, k, "22")))
      break;
    ++k;
  }
  // A trailing full stop or colon ends the sentence, not the value.
  while (k > at && (words[k - 1] == '.' || words[k - 1] == ':')) --k;
  return k;
}

bool schemeWord(std::string_view w) {
  const std::string s = asciiLower(w);
  return s == "bearer" || s == "basic" || s == "token" || s == "digest";
}

// Whether `v` is what basic authentication sends: "user:password" in
// base64 ("dXNlcjpwYXNz"), whatever its letters.
bool basicPair(std::string_view v) {
  while (v.ends_with('=')) v.remove_suffix(1);
  if (v.size() < 4) return false;
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string plain;
  unsigned acc = 0;
  int bits = 0;
  for (char c : v) {
    const int d = digit(c);
    if (d < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      plain += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  for (char c : plain)
    if (c < 0x20 || c > 0x7e) return false;
  const std::size_t colon = plain.find(':');
  return colon != std::string::npos && colon > 0;
}

// Whether the value of a credential's assignment is withheld: one of a
// secret's shape, or a basic credential after its scheme.
bool secretValue(std::string_view value, bool basic) {
  return secretShaped(value) || (basic && basicPair(value));
}

// The value after a header's scheme ("Bearer x"): where it starts, past
// the scheme and its blanks, or npos when `at` holds no scheme and a blank.
std::size_t afterScheme(std::string_view words, std::size_t at) {
  const std::size_t e = endOfValue(words, at);
  if (e == at || e >= words.size() || !blank(words[e]) || !schemeWord(words.substr(at, e - at)))
    return std::string_view::npos;
  std::size_t next = e;
  while (next < words.size() && blank(words[next])) ++next;
  return next;
}

// Where the text quoted by `q` from `at` (just past the opening quote)
// ends: at its closing quote, one escaped by a backslash not counted.
std::size_t closingQuote(std::string_view words, std::size_t at, char q) {
  for (std::size_t k = at; k < words.size(); k++) {
    if (words[k] == '\\') {
      k++;
      continue;
    }
    if (words[k] == q) return k;
  }
  return words.size();
}

}  // namespace

std::string withoutAssignments(std::string_view words, const Shown& shown) {
  std::string out;
  out.reserve(words.size());
  std::size_t copied = 0;
  // Withholds [from, to) where it holds a secret's value; returns nothing.
  auto withhold = [&](std::size_t from, std::size_t to, bool basic) {
    const std::string_view value = words.substr(from, to - from);
    if (value.empty() || value.starts_with(kHidden) || !secretValue(value, basic)) return;
    out.append(words.substr(copied, from - copied));
    out += kHidden;
    copied = to;
  };
  for (std::size_t i = 0; i < words.size();) {
    // A name starts here: at the text's start or after a character that
    // cannot be part of it.
    if (!nameChar(words[i]) || (i > 0 && nameChar(words[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < words.size() && nameChar(words[e])) ++e;
    // A name inside a URL-encoded parameter starts after its escaped "?",
    // "&" or blank ("%3Ftoken%3D...").
    std::size_t n = i;
    if (i > 0 && words[i - 1] == '%' && e - i > 2 &&
        (escapeAt(words, i - 1, "3F") || escapeAt(words, i - 1, "26") || escapeAt(words, i - 1, "20")))
      n = i + 2;
    const std::string_view name = words.substr(n, e - n);
    // A header's scheme and its credential standing on their own ("-H
    // 'Bearer x'", "Basic dXNlcjpwYXNz").
    if (const std::string scheme = asciiLower(name); scheme == "bearer" || scheme == "basic")
      if (const std::size_t v = afterScheme(words, i); v != std::string_view::npos && v >= copied) {
        const std::size_t end = endOfValue(words, v);
        withhold(v, end, scheme == "basic");
        i = std::max(e, end);
        continue;
      }
    std::size_t at = e;
    // A quoted name as JSON writes it: "password": "...".
    const bool quotedName = i > 0 && (words[i - 1] == '"' || words[i - 1] == '\'') && at < words.size() &&
                            words[at] == words[i - 1];
    if (quotedName) ++at;
    while (at < words.size() && blank(words[at])) ++at;
    // "=", "=>", ": " or, in a URL-encoded parameter, "%3D". A colon run
    // into its value ("NOPASSWD:ALL", "user:pw") is no "name: value" unless
    // the name is quoted as JSON writes it.
    std::size_t op = 0;
    bool encoded = false;
    if (at < words.size() && words[at] == '=') op = at + 1 < words.size() && words[at + 1] == '>' ? 2 : 1;
    if (at < words.size() && words[at] == ':' &&
        (quotedName || (at + 1 < words.size() && blank(words[at + 1]))))
      op = 1;
    if (op == 0 && escapeAt(words, at, "3D")) op = 3, encoded = true;
    if (op == 0) {
      i = e;
      continue;
    }
    // What describes an object, quoted as JSON writes a member ("label":
    // "api_key=rotation-2026"), is shown whole: no assignment is read in it.
    if (quotedName && words[at] == ':' && describing(name)) {
      std::size_t v = at + 1;
      while (v < words.size() && blank(words[v])) ++v;
      if (v < words.size() && (words[v] == '"' || words[v] == '\'')) {
        i = closingQuote(words, v + 1, words[v]) + 1;
        continue;
      }
    }
    if (!isCredential(name) || shown.contains(credentialName(name))) {
      i = e;
      continue;
    }
    at += op;
    while (at < words.size() && blank(words[at])) ++at;
    std::size_t vStart = at, vEnd = at;
    bool basic = false;
    if (at < words.size() && (words[at] == '"' || words[at] == '\'')) {
      vStart = at + 1;
      vEnd = closingQuote(words, vStart, words[at]);
    } else if (const std::size_t v = afterScheme(words, at); v != std::string_view::npos) {
      // A scheme and its credential, as a header writes them ("Bearer x"):
      // the scheme stays.
      basic = asciiLower(words.substr(at, endOfValue(words, at) - at)) == "basic";
      vStart = v;
      vEnd = endOfValue(words, v);
    } else {
      vEnd = endOfValue(words, at, encoded);
    }
    const std::string_view value = words.substr(vStart, vEnd - vStart);
    // A count of credentials ("tokens: 3") is none.
    const bool count = credentialIn(name) == CredentialName::Many && !value.empty() &&
                       value.find_first_not_of("0123456789") == std::string_view::npos;
    if (!count && vStart >= copied) withhold(vStart, vEnd, basic);
    i = std::max(vEnd, e);
  }
  out.append(words.substr(copied));
  return out;
}

namespace {

// A URL's password ("https://user:pw@host/") in `words` withheld, the rest
// of the URL shown.
std::string withoutURLPasswords(std::string_view words) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = words.find("://"); at != std::string_view::npos; at = words.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = std::min(words.find_first_of("/?# \t\r\n\"'<>", start), words.size());
    const std::string_view authority = words.substr(start, end - start);
    const std::size_t atSign = authority.rfind('@');
    if (atSign == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, atSign).find(':');
    if (colon == std::string_view::npos || colon + 1 == atSign) continue;
    if (authority.substr(colon + 1, atSign - colon - 1) == kHidden) continue;
    out.append(words.substr(copied, start + colon + 1 - copied));
    out += kHidden;
    copied = start + atSign;
  }
  out.append(words.substr(copied));
  return out;
}

// Where the armour line of a private key that begins at `at` ("-----BEGIN
// RSA PRIVATE KEY-----", "-----BEGIN PGP PRIVATE KEY BLOCK-----", "----
// BEGIN SSH2 ENCRYPTED PRIVATE KEY ----") ends, past its closing dashes;
// npos when the line there is no such armour.
std::size_t armourEnd(std::string_view words, std::size_t at, std::string_view begin) {
  static constexpr std::string_view kKey = "PRIVATE KEY";
  const std::size_t line = std::min(words.find_first_of("\r\n", at), words.size());
  const std::size_t key = words.find(kKey, at + begin.size());
  if (key == std::string_view::npos || key >= line) return std::string_view::npos;
  std::size_t dashes = words.find("----", key + kKey.size());
  if (dashes == std::string_view::npos || dashes >= line) return std::string_view::npos;
  while (dashes < words.size() && words[dashes] == '-') ++dashes;
  return dashes;
}

// Every private key written in its armour withheld whole, from its BEGIN
// line through its END line (or to the end of a text cut inside it): PEM,
// OpenSSH, encrypted, SSH2 and OpenPGP alike.
std::string withoutArmouredKeys(std::string_view words) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = words.find("BEGIN "); at != std::string_view::npos; at = words.find("BEGIN ", at + 1)) {
    // Its dashes: five, or four and a blank.
    std::size_t start;
    if (at >= 5 && words.substr(at - 5, 5) == "-----")
      start = at - 5;
    else if (at >= 5 && words.substr(at - 5, 5) == "---- ")
      start = at - 5;
    else
      continue;
    if (start < copied) continue;
    const std::size_t head = armourEnd(words, start, words.substr(start, at + 6 - start));
    if (head == std::string_view::npos) continue;
    std::size_t end = words.size();
    for (std::size_t tail = words.find("END ", head); tail != std::string_view::npos; tail = words.find("END ", tail + 1)) {
      if (tail < 5 || (words.substr(tail - 5, 5) != "-----" && words.substr(tail - 5, 5) != "---- ")) continue;
      if (const std::size_t close = armourEnd(words, tail - 5, words.substr(tail - 5, 9)); close != std::string_view::npos) {
        end = close;
        break;
      }
    }
    out.append(words.substr(copied, start - copied));
    out += kHidden;
    copied = end;
    at = end == words.size() ? end - 1 : end;
  }
  out.append(words.substr(copied));
  return out;
}

// A PuTTY key file's private part withheld: its "Private-Lines: N" line
// and the N lines after it, and its "Private-MAC" or "Private-Hash" line;
// the header, the comment and the public lines stay. Its lines end at a
// line break, or at one a JSON text escapes ("\\n"), where a text quotes
// JSON or shows an object's compact JSON; there a quote ends the text that
// held the key, and what follows it stays.
std::string withoutPuttyPrivateLines(std::string_view words) {
  const std::size_t head = words.find("PuTTY-User-Key-File-");
  if (head == std::string_view::npos) return std::string(words);
  std::string out(words.substr(0, head));
  std::size_t owed = 0;               // lines still private after "Private-Lines"
  std::string_view pendingBreak;      // the line break after a withheld run
  bool hiding = false;
  for (std::size_t at = head; at < words.size();) {
    std::size_t stop = words.find('\n', at), breakLen = 1;
    if (const std::size_t esc = words.find("\\n", at); esc < stop) stop = esc, breakLen = 2;
    if (stop == std::string_view::npos) stop = words.size(), breakLen = 0;
    std::size_t bodyEnd = stop;
    if (bodyEnd > at && words[bodyEnd - 1] == '\r')
      --bodyEnd;
    else if (bodyEnd >= at + 2 && words.substr(bodyEnd - 2, 2) == "\\r")
      bodyEnd -= 2;
    const std::string_view line = words.substr(at, bodyEnd - at);
    const std::string_view lineBreak = words.substr(bodyEnd, stop + breakLen - bodyEnd);
    bool secret = false;
    if (owed > 0) {
      secret = true;
      if (owed != std::string_view::npos) --owed;
      if (owed == std::string_view::npos && (line.starts_with("Private-MAC:") || line.starts_with("Private-Hash:"))) owed = 0;
    } else if (line.starts_with("Private-Lines:")) {
      secret = true;
      std::string_view count = line.substr(14);
      while (!count.empty() && blank(count.front())) count.remove_prefix(1);
      std::size_t n = 0;
      bool number = !count.empty() && count.size() <= 6;
      for (char c : count) number = number && c >= '0' && c <= '9', n = n * 10 + static_cast<std::size_t>(c - '0');
      // Without a count it could read, everything up to its MAC is private.
      owed = number ? n : std::string_view::npos;
    } else if (line.starts_with("Private-MAC:") || line.starts_with("Private-Hash:")) {
      secret = true;
    }
    if (secret) {
      if (!hiding) out += kHidden;
      hiding = true;
      pendingBreak = lineBreak;
      if (std::size_t quote = line.find('"'); quote != std::string_view::npos) {
        // The quoted text that held the key ends here, escaped or not.
        while (quote > 0 && line[quote - 1] == '\\') --quote;
        out += words.substr(at + quote, stop + breakLen - (at + quote));
        hiding = false;
        owed = 0;
      }
    } else {
      if (hiding) out += pendingBreak;
      hiding = false;
      out += words.substr(at, bodyEnd - at);
      out += lineBreak;
    }
    at = stop + breakLen;
  }
  if (hiding) out += pendingBreak;
  return out;
}

}  // namespace

std::string knownText(std::string_view words, std::span<const std::string> secrets, const Shown& shown,
                      std::span<const std::string> held) {
  // What a text shows by its structure: private keys by their armour, a
  // URL's password (a command that shows passwords on purpose, such as a
  // share's mount commands, shows a URL's too), then the secrets known by
  // value.
  std::string s = withoutPuttyPrivateLines(withoutArmouredKeys(words));
  if (!shown.contains("password")) s = withoutURLPasswords(s);
  s = hideSecrets(s, secrets);
  if (!held.empty()) s = hideHeld(s, held);
  return s;
}

std::string shownText(std::string_view words, std::span<const std::string> secrets, const Shown& shown,
                      std::span<const std::string> held) {
  // What stands for a secret is never read as an assignment's value.
  return withoutAssignments(knownText(words, secrets, shown, held), shown);
}

namespace {

// A text, or a list of texts.
template <class J>
bool textsAlone(const J& v) {
  if (v.is_string()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

// Where a member stands for the words rule: under one shown on purpose (as
// it is), among the service's steps (by structure only), or elsewhere.
template <class J>
void hideIn(J& v, std::span<const std::string> own, std::span<const std::string> held, const Shown& shown,
            const Shown& steps, bool inSteps) {
  if (v.is_string()) {
    const auto& s = v.template get_ref<const std::string&>();
    v = inSteps ? knownText(s, own, shown, held) : shownText(s, own, shown, held);
  } else if (v.is_array()) {
    for (auto& e : v) hideIn(e, own, held, shown, steps, inSteps);
  } else if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      J e = std::move(it.value());
      const std::string name = credentialName(it.key());
      // What a command shows on purpose is shown whole; what identifies or
      // describes an object (its name, its label) is no words quoting a
      // secret, and what the service gives to run is run as written: both
      // withhold by structure alone.
      if (!shown.contains(name)) {
        const bool step = inSteps || steps.contains(name);
        if (!describing(it.key()))
          hideIn(e, own, held, shown, steps, step);
        else
          hideIn(e, own, std::span<const std::string>(), shown, steps, step || textsAlone(e));
      }
      out[hideHeld(hideSecrets(it.key(), own), held)] = std::move(e);
    }
    v = std::move(out);
  }
}

template <class J>
J shownValueOf(const J& v, const Shown& shown, std::span<const std::string> own, std::string_view parent,
               const Shown& steps = {}) {
  const std::vector<std::string> held = credentialTexts(v, shown);
  J out = without(v, shown, holder(parent, shown));
  if (!parent.empty() && shown.contains(credentialName(parent))) return out;
  hideIn(out, own, held, shown, steps, !parent.empty() && steps.contains(credentialName(parent)));
  return out;
}

}  // namespace

nlohmann::json shownValue(const nlohmann::json& v, const Shown& shown, std::span<const std::string> own,
                          std::string_view parent) {
  return shownValueOf(v, shown, own, parent);
}
nlohmann::ordered_json shownValue(const nlohmann::ordered_json& v, const Shown& shown,
                                  std::span<const std::string> own, std::string_view parent) {
  return shownValueOf(v, shown, own, parent);
}

}  // namespace vorn::text

namespace vorn::text {

Secrets::Secrets(const std::vector<std::string>& shown, std::vector<std::string> own,
                 const std::vector<std::string>& steps) {
  for (const auto& k : shown) shown_.insert(credentialName(k));
  for (const auto& k : steps) steps_.insert(credentialName(k));
  for (auto& o : own) add(std::move(o));
}

void Secrets::add(std::string secret) {
  if (secret.empty() || std::find(own_.begin(), own_.end(), secret) != own_.end()) return;
  own_.push_back(std::move(secret));
}

nlohmann::json Secrets::value(const nlohmann::json& v, std::string_view parent) const {
  return shownValueOf(v, shown_, own_, parent, steps_);
}
nlohmann::ordered_json Secrets::value(const nlohmann::ordered_json& v, std::string_view parent) const {
  return shownValueOf(v, shown_, own_, parent, steps_);
}

std::string Secrets::known(std::string_view words, std::span<const std::string> held) const {
  return knownText(words, own_, shown_, held);
}

std::string Secrets::quoting(std::string_view text, std::string_view ruled) const {
  if (ruled.empty() || !text.ends_with(ruled)) return words(text);
  return words(text.substr(0, text.size() - ruled.size())) + known(ruled);
}

std::string Secrets::words(std::string_view words, std::span<const std::string> held) const {
  return shownText(words, own_, shown_, held);
}

}  // namespace vorn::text
