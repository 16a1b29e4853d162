/*
 * Checks and normalises command-line values, turning a bad one into a usage error. The pattern
 * checks pass the value to matches() with an RE2 object that compile() builds once and keeps in a
 * function-local static; those statics are the only state, so the functions may be called in any
 * order. The normalisers trim and fold first, then compare with the accepted spellings and return
 * one canonical form. checkCleanupNames splits its list and hands the pieces to isCleanupName,
 * while checkStore runs its tests in a fixed order and stops at the first failure.
 */
#include "cli/internal/cmd/validate.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/url.hpp"

namespace vorn::cmd {

namespace {

// Patterns are compiled on first use (function-local statics), so start-up pays
// for none of them. Every pattern here is ASCII-only; matching runs in Latin-1
// mode so that each byte is one character and an invalid UTF-8 byte counts as
// "some character that is not in the class", never as a non-match.
const RE2& compile(const char* pattern, bool caseless = false) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_case_sensitive(!caseless);
  // RE2 would otherwise log a bad pattern itself; the message below reports it once.
  opts.set_log_errors(false);
  // Callers keep a reference in a static, so the object must never be freed.
  auto* re = new RE2(pattern, opts);  // lives for the process
  // The patterns are constants in this file, so a failure here is a programming error and not bad
  // input. It shows on the first call that uses the pattern, not at start-up.
  if (!re->ok()) {
    std::fprintf(stderr, "vorn: internal error: pattern %s: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return *re;
}

// PartialMatch looks for the pattern anywhere in the value, so only the ^ and $ inside a pattern
// make it cover the whole text. In RE2's default mode $ matches at the very end only, which is why
// "name\n" is refused. The length is passed along, so a NUL byte does not cut the value short.
bool matches(const RE2& re, std::string_view value) {
  return RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), re);
}

std::string quoted(std::string_view s) { return text::quote(s); }

// Case folding as the normalisers need it: ASCII letters, plus the code
// points outside ASCII whose simple case mapping lands on an ASCII letter
// (KELVIN SIGN and LATIN CAPITAL LETTER I WITH DOT ABOVE lower-case to k and
// i, LATIN SMALL LETTER LONG S upper-cases to S; DOTLESS I upper-cases to I,
// which no recovery key holds, so it needs no entry). Any other byte is
// kept, so a value with other non-ASCII text still fails the comparison
// that follows.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      // The sign takes three bytes: two are skipped here and the third by the loop's own step.
      // compare() shortens its range at the end of the text, so a cut-off sequence is simply
      // unequal and its bytes are copied as they are.
      out.push_back('k');
      i += 2;
    } else if (s.compare(i, 2, "\xC4\xB0") == 0) {
      out.push_back('i');
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (s.compare(i, 2, "\xC5\xBF") == 0) {
      // Two bytes become one, so the result can be shorter than the input; lengths have to be
      // tested after folding.
      out.push_back('S');
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Since matching counts bytes, the limit of 64 is in bytes too; for an accepted name that is the
// same as characters, as the class is ASCII.
sys::Status checkName(std::string_view what, std::string_view name) {
  static const RE2& re = compile(R"(^[a-zA-Z0-9_-]{1,64}$)");
  if (matches(re, name)) return {};
  return std::unexpected(usage(fmt::format("{} {}: letters, digits, - and _ only, 1 to 64 characters", what, quoted(name))));
}

sys::Status checkPromoteName(std::string_view name) {
  static const RE2& re = compile(R"(^[a-zA-Z0-9][a-zA-Z0-9_-]{0,30}$)");
  if (matches(re, name)) return {};
  return std::unexpected(usage(fmt::format(
      "--name {}: a letter or digit, then letters, digits, - and _, up to 31 characters", quoted(name))));
}

// The first digit cannot be 0, which refuses both "0" and "012". Eighteen digits at most keep the
// id below 10^18, so an accepted one fits a signed 64-bit integer.
sys::Status checkID(std::string_view what, std::string_view value) {
  static const RE2& re = compile(R"(^[1-9][0-9]{0,17}$)");
  if (matches(re, value)) return {};
  return std::unexpected(usage(fmt::format("{} wants a numeric id, not {} (list them first)", what, quoted(value))));
}

sys::Status checkLabel(std::string_view label) {
  static const RE2& re = compile(R"(^[a-zA-Z0-9_. -]{0,128}$)");
  if (matches(re, label)) return {};
  return std::unexpected(usage(fmt::format(
      "--label {}: letters, digits, space, . _ and - only, up to 128 characters", quoted(label))));
}

// Five numbers each followed by a comma, then a sixth without one. A point needs digits on both
// sides, so "3." is refused, and there is no room for blanks or a sign. Only the form is tested,
// not the size of the numbers.
sys::Status checkPolicy(std::string_view policy) {
  static const RE2& re = compile(R"(^([0-9]+(\.[0-9]+)?,){5}[0-9]+(\.[0-9]+)?$)");
  if (matches(re, policy)) return {};
  return std::unexpected(usage(fmt::format(
      "policy {}: six comma-separated numbers, e.g. 30,36,14,8,12,3 (see `vorn history set --help`)",
      quoted(policy))));
}

// A test of shape only: one @, no white space, and a dot in the domain with at least one character
// on either side. "ann@.com" fails because nothing stands before the dot.
sys::Status checkEmail(std::string_view address) {
  static const RE2& re = compile(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  if (matches(re, address)) return {};
  return std::unexpected(usage(fmt::format("{} does not look like an email address", quoted(address))));
}

// One leading letter or digit plus up to 252 more characters gives the limit of 253. The pattern
// alone would let "a..b" through, so the double dot is searched for separately. An address that
// starts with a colon, such as "::1", fails on its first character.
sys::Status checkHostAddress(std::string_view address) {
  static const RE2& re = compile(R"(^[A-Za-z0-9][A-Za-z0-9.:-]{0,252}$)");
  if (matches(re, address) && address.find("..") == std::string_view::npos) return {};
  return std::unexpected(usage(fmt::format("--address {}: a hostname or IP address", quoted(address))));
}

// Alternation binds loosest, so both forms carry their own ^ and $. Digits are counted but not
// compared with a calendar: "2026-13-20T99:00:00Z" passes.
sys::Status checkTimestamp(std::string_view value) {
  static const RE2& re = compile(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z$|^[0-9]+[smhd]$)");
  if (matches(re, value)) return {};
  return std::unexpected(usage(fmt::format(
      "cannot read time {}: use an ISO-8601 UTC timestamp like 2026-09-20T08:00:00Z, or an offset back "
      "from now like 90s, 45m, 6h, 2d",
      quoted(value))));
}

// The date form has no $, so whatever follows the T is accepted here, a zone offset included.
sys::Status checkSince(std::string_view value) {
  static const RE2& re = compile(R"(^[0-9]+[smhd]$|^[0-9]{4}-[0-9]{2}-[0-9]{2}T)");
  if (matches(re, value)) return {};
  return std::unexpected(usage(fmt::format(
      "--since {}: use an offset like 90m, 24h, 7d, or an ISO-8601 UTC timestamp", quoted(value))));
}

bool isCleanupName(std::string_view name) {
  static const RE2& re = compile(R"(^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$)");
  return matches(re, name);
}

sys::Status checkCleanupNames(std::string_view names) {
  size_t start = 0;
  // The bound is <= so that the piece after the last comma is visited too. For "a," the second
  // round starts at 2, the length of the text, sees an empty piece and sets start to 3, which ends
  // the loop. substr() accepts a start equal to the length but throws beyond it.
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string_view::npos) comma = names.size();
    std::string_view piece = text::trimSpace(names.substr(start, comma - start));
    // The message quotes the trimmed piece, not the whole list, so the user sees which name is
    // wrong.
    if (!piece.empty() && !isCleanupName(piece))
      return std::unexpected(usage(fmt::format(
          "--names: {} is not a volume name (a letter or digit, then letters, digits, - and _)", quoted(piece))));
    start = comma + 1;
  }
  return {};
}

sys::Result<std::string> checkPresentation(std::string_view value) {
  std::string v = toLower(text::trimSpace(value));
  // The comparison is for the whole text, so "smb+nfs" is refused although "nfs+smb" is known.
  for (auto t : presentationTypes)
    if (v == t) return v;
  return std::unexpected(usage(fmt::format("--type {}: use nfs, smb, iscsi, none or nfs+smb", quoted(value))));
}

// An empty text is a successful result here and means no encryption, so callers must test the
// Result itself and not whether its text is empty.
sys::Result<std::string> parseEncryption(std::string_view value) {
  std::string v = toLower(text::trimSpace(value));
  if (v == "customer" || v == "customerkey" || v == "customer-key" || v == "customer_key") return std::string("customer");
  if (v.empty() || v == "none" || v == "no" || v == "off" || v == "plain") return std::string();
  return std::unexpected(usage(fmt::format("--encryption {}: use customer (a key only you hold) or none", quoted(value))));
}

sys::Result<std::string> checkRestoreType(std::string_view value) {
  std::string v = toLower(text::trimSpace(value));
  if (v == "smb" || v == "nfs" || v == "iscsi") return v;
  return std::unexpected(usage(fmt::format("--type {}: use smb, nfs or iscsi", quoted(value))));
}

sys::Result<std::string> hostOS(std::string_view value) {
  std::string v = toLower(text::trimSpace(value));
  if (v.empty() || v == "macos" || v == "mac" || v == "osx" || v == "darwin") return std::string("macos");
  if (v == "linux") return std::string("linux");
  if (v == "windows" || v == "win") return std::string("windows");
  return std::unexpected(usage(fmt::format("--os {}: use linux, macos or windows", quoted(value))));
}

sys::Result<std::string> normaliseRecoveryKey(std::string_view key) {
  // The class leaves out I, L, O, U, 0 and 1, so a key holding one of them is refused, not
  // corrected.
  static const RE2& re = compile(R"(^[ABCDEFGHJKMNPQRSTVWXYZ23456789]{25}$)");
  std::string compact;
  for (char c : text::trimSpace(key))
    if (c != '-' && c != ' ') compact.push_back(c);
  // Folding comes before the match because the pattern knows capitals only and counts exactly 25
  // bytes; a long s is two bytes until it is folded.
  std::string v = toUpper(compact);
  if (matches(re, v)) return v;
  // Unlike the other refusals, this one does not repeat the value.
  return std::unexpected(usage(
      "--key must be the recovery key shown when the account was closed: 25 letters and digits, usually "
      "written XXXXX-XXXXX-XXXXX-XXXXX-XXXXX"));
}

// The value is neither trimmed nor folded, so "AWS" and " aws" are refused.
sys::Status checkProvider(std::string_view provider) {
  for (auto p : storeProviders)
    if (provider == p) return {};
  return std::unexpected(usage(fmt::format("--provider {}: use {}", quoted(provider), fmt::join(storeProviders, ", "))));
}

sys::Status checkStore(std::string_view name, std::string_view provider, std::string_view endpoint,
                       std::string_view bucket, std::string_view region, bool needName) {
  static const RE2& nameRe = compile(R"(^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$)");
  static const RE2& bucketRe = compile(R"(^[a-z0-9][a-z0-9.-]{2,62}$)");
  static const RE2& regionRe = compile(R"(^[A-Za-z0-9._-]{1,128}$)");
  // Without needName the name is not looked at, so it may be empty or malformed.
  if (needName && !matches(nameRe, name))
    return std::unexpected(usage(fmt::format(
        "--name {}: a letter or digit, then letters, digits, - and _, up to 64 characters", quoted(name))));
  if (auto ok = checkProvider(provider); !ok) return ok;
  // An empty endpoint or bucket gets its own message, naming the missing flag, before the form is
  // tested.
  if (endpoint.empty()) return std::unexpected(usage("--endpoint is required (the S3 endpoint URL)"));
  if (auto u = checkURL("--endpoint", endpoint); !u) return std::unexpected(u.error());
  if (bucket.empty()) return std::unexpected(usage("--bucket is required"));
  // One character plus 2 to 62 more gives the 3 to 63 of the message.
  if (!matches(bucketRe, bucket))
    return std::unexpected(usage(fmt::format(
        "--bucket {}: lower-case letters, digits, . and -, 3 to 63 characters", quoted(bucket))));
  if (!matches(regionRe, region)) return std::unexpected(usage(fmt::format("--region {} looks wrong", quoted(region))));
  return {};
}

std::string seg(std::string_view value) { return text::escapeSegment(value); }

}  // namespace vorn::cmd
