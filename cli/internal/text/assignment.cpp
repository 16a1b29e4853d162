// Secrets in words: when a value under a credential's name is a message
// and when it is the credential, and the assignments of a credential's
// name ("api_key=...", "Bearer ...") whose value is withheld.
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

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool wordBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One word of prose, with the punctuation around it: letters in lower case
// after an optional capital, or all capitals ("Must", "CHAP"), joined by a
// hyphen or an apostrophe ("e-mail", "don't"); or a number with an optional
// unit ("12", "2TB", "1.5"). Never a run of mixed case ("batteryQ"), letters
// and digits mixed otherwise ("hunter22"), or other characters ("sk_1").
bool proseWord(std::string_view w) {
  while (!w.empty() && std::string_view("(\"'[<").find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && std::string_view(".,;:!?)\"']>").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  if (w.empty()) return true;  // a dash, a bracket
  if (digit(w.front())) {
    std::size_t k = 0;
    while (k < w.size() && (digit(w[k]) || w[k] == '.' || w[k] == ',')) ++k;
    for (; k < w.size(); ++k)
      if (!letter(w[k]) && w[k] != '%') return false;
    return true;
  }
  for (std::size_t from = 0; from <= w.size();) {
    std::size_t to = w.find_first_of("-'", from);
    if (to == std::string_view::npos) to = w.size();
    const std::string_view part = w.substr(from, to - from);
    if (part.empty()) return false;
    bool upper = true, lowerTail = true;
    for (std::size_t k = 0; k < part.size(); ++k) {
      if (!letter(part[k])) return false;
      upper = upper && part[k] >= 'A' && part[k] <= 'Z';
      if (k > 0) lowerTail = lowerTail && part[k] >= 'a' && part[k] <= 'z';
    }
    if (!upper && !lowerTail) return false;
    from = to + 1;
  }
  return true;
}

// A name made of prose words joined by hyphens, as a plan or a product is
// named ("Storage-2TB", "Pro-Annual"), which no scheme word introduces as a
// credential.
bool nameOfWords(std::string_view v) {
  for (std::size_t from = 0; from <= v.size();) {
    std::size_t to = v.find('-', from);
    if (to == std::string_view::npos) to = v.size();
    if (to == from || !proseWord(v.substr(from, to - from))) return false;
    from = to + 1;
  }
  return true;
}

}  // namespace

bool credentialMessage(std::string_view value) {
  std::size_t words = 0;
  bool prose = true, lettersOnly = !value.empty();
  for (std::size_t at = 0; at < value.size();) {
    while (at < value.size() && wordBreak(value[at])) ++at;
    if (at == value.size()) break;
    std::size_t end = at;
    while (end < value.size() && !wordBreak(value[end])) ++end;
    const std::string_view w = value.substr(at, end - at);
    ++words;
    prose = prose && proseWord(w);
    for (char c : w) lettersOnly = lettersOnly && letter(c);
    at = end;
  }
  // A sentence, or one word of letters alone too short to be a key.
  if (words >= 2) return prose;
  return words == 1 && lettersOnly && value.size() < 16;
}

bool credentialValueShaped(std::string_view value) {
  return value.size() >= 8 && value != kHidden && !credentialMessage(value);
}

namespace {

bool nameChar(char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; }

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
// credential's shape (credentialValueShaped), or a basic credential after
// its scheme.
bool secretValue(std::string_view value, bool basic) {
  return credentialValueShaped(value) || (basic && basicPair(value));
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

// The value quoted after a name that ends at `e`, its blanks ending at
// `at`: in double or single quotes, in brackets, or in double quotes as a
// JSON text escapes them; [from, to) is the value, without its quotes.
// nullopt unless blanks come between the name and the quote and the value
// is closed.
struct Quoted {
  std::size_t from, to;
};
std::optional<Quoted> quotedAfterName(std::string_view words, std::size_t e, std::size_t at) {
  if (at == e || at >= words.size()) return std::nullopt;
  std::size_t from = at + 1, to = std::string_view::npos;
  if (words[at] == '"' || words[at] == '\'') {
    to = closingQuote(words, from, words[at]);
    if (to >= words.size()) return std::nullopt;
  } else if (words[at] == '(') {
    to = words.find(')', from);
  } else if (words.substr(at, 2) == "\\\"") {
    from = at + 2;
    to = words.find("\\\"", from);
  }
  if (to == std::string_view::npos) return std::nullopt;
  return Quoted{from, to};
}

}  // namespace

std::string withoutAssignments(std::string_view words, const Shown& shown) {
  std::string out;
  out.reserve(words.size());
  std::size_t copied = 0;
  // Withholds [from, to) where it holds a secret's value (after a scheme
  // word alone: a basic credential after "Basic", one of a credential's
  // shape after "Bearer"); returns nothing.
  enum class After { Name, Basic, Bearer };
  auto withhold = [&](std::size_t from, std::size_t to, bool basic, After after = After::Name) {
    const std::string_view value = words.substr(from, to - from);
    if (value.empty() || value.starts_with(kHidden)) return;
    const bool secret = after == After::Basic    ? basicPair(value)
                        : after == After::Bearer ? credentialValueShaped(value) && !nameOfWords(value)
                                                 : secretValue(value, basic);
    if (!secret) return;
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
        withhold(v, end, false, scheme == "basic" ? After::Basic : After::Bearer);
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
      // A credential's name, blanks and a quoted value ("password
      // \"hunter2hunter2\" is weak", "token (abc12345xyz)"), also as a JSON
      // text escapes its quotes: the value is withheld where it is one word
      // of a credential's shape; "the token \"expired\"" is words.
      if (const auto q = quotedAfterName(words, e, at);
          q && !quotedName && isCredential(name) && !shown.contains(credentialName(name))) {
        const std::string_view value = words.substr(q->from, q->to - q->from);
        if (q->from >= copied && value.find_first_of(" \t\r\n") == std::string_view::npos &&
            credentialValueShaped(value)) {
          out.append(words.substr(copied, q->from - copied));
          out += kHidden;
          copied = q->to;
          i = q->to;
          continue;
        }
      }
      i = e;
      continue;
    }
    // What describes an object, quoted as JSON writes a member ("label":
    // "api_key=rotation-2026"), is shown whole: no assignment is read in it.
    if (quotedName && words[at] == ':' && describes(name)) {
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

}  // namespace vorn::text
