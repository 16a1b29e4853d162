// The secrets known by value (the invocation's own, an answer's withheld
// values) found in a text however it writes them, and replaced whole.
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

}  // namespace

namespace detail {

// An answer's own withheld values, where its words quote them: known too,
// but not what the user chose, so one that could be a word ("everyone",
// "is required") is replaced only where it is the whole text.
std::string hideHeld(std::string_view text, std::span<const std::string> held) {
  return hideValues(text, held, [](const std::string& s) { return secretShaped(s); });
}

}  // namespace detail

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

}  // namespace vorn::text
