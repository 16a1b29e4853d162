// What a text withholds by its structure alone: private keys by their
// armour, a PuTTY key's private lines and a URL's password; and the one
// filter of words someone else wrote.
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

// Whether a key's body follows its BEGIN armour line, which ends at
// `head`: the line ends there (a line break, or one a JSON text escapes),
// or a run of base64 of a key line's length follows on it (a key written on
// one line). An armour line in a sentence ("paste the text from -----BEGIN
// OPENSSH PRIVATE KEY----- on") or at the end of a text carries no key.
bool keyBodyFollows(std::string_view words, std::size_t head) {
  std::size_t k = head;
  while (k < words.size() && (words[k] == ' ' || words[k] == '\t')) ++k;
  if (k == words.size()) return false;
  if (words[k] == '\n' || words[k] == '\r' || words.substr(k, 2) == "\\n" || words.substr(k, 2) == "\\r") return true;
  std::size_t run = 0;
  for (; k < words.size() && (alnum(words[k]) || words[k] == '+' || words[k] == '/' || words[k] == '='); ++k) ++run;
  return run >= 16;
}

// Every private key written in its armour withheld whole, from its BEGIN
// line through its END line (or to the end of a text cut inside it): PEM,
// OpenSSH, encrypted, SSH2 and OpenPGP alike. An armour line with no key
// body after it is words, and stays.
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
    if (head == std::string_view::npos || !keyBodyFollows(words, head)) continue;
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

}  // namespace vorn::text
