/*
 * Turns command-line arguments into typed values and renders the same flags as help text. A
 * FlagSet owns its flags, and each flag writes through a pointer either to the caller's variable
 * or to storage inside the flag itself. A FlagView gathers raw pointers from sets, so those sets
 * must outlive it and must be merged in before it parses or prints. FlagView::parse splits each
 * argument into a name and a value and hands the text to Flag::set, which converts it by kind,
 * stores it and marks the flag changed. Values and marks stay until reset, so a second parse
 * starts from what the first one left.
 */
#include "cli/internal/command/flags.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/duration.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::command {
namespace {

using sys::fail;

// Why a whole number did not read.
enum class NumberFault { Malformed, OutOfRange };

using text::asciiLower;

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  // The kind of the last character seen: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (asciiLower(s[1]) == 'b' || asciiLower(s[1]) == 'o' || asciiLower(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1f" passes while "_1" does not.
    i = 2;
    saw = '0';
    hex = asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && asciiLower(c) >= 'a' && asciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Rejects a leading underscore and a doubled one: in "1__0" the second finds '_' rather than
      // '0'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "10_", is caught only here, since no later character tests it.
  return saw != '_';
}

// A whole number with an optional sign and base prefix (0x, 0o, 0b, or a
// leading 0 for octal); underscores may separate digits.
std::expected<std::int64_t, NumberFault> parseInt64(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return std::unexpected(NumberFault::Malformed);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(NumberFault::Malformed);
  unsigned base = 10;
  // A prefix needs at least one character after it. A bare "0x" falls through to the octal case,
  // where 'x' is no digit and the text is malformed; a lone "0" stays decimal. "010" reads as 8,
  // and "08" is malformed.
  if (s[0] == '0') {
    if (s.size() >= 3 && asciiLower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && asciiLower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && asciiLower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() > 1) {
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  unsigned long long value = 0;
  // Negative numbers reach one further than positive ones, so the magnitude is gathered unsigned
  // against a limit that depends on the sign.
  const unsigned long long limit = neg ? (1ULL << 63) : (1ULL << 63) - 1;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') {
      d = static_cast<unsigned>(asciiLower(c) - 'a' + 10);
    } else {
      return std::unexpected(NumberFault::Malformed);
    }
    if (d >= base) return std::unexpected(NumberFault::Malformed);
    // Scanning goes on after an overflow so that a bad character further along still reports
    // Malformed rather than OutOfRange.
    if (overflow) continue;
    // Tests value * base + d > limit without computing the product, which could wrap. For
    // 9223372036854775808 the last step has d = 8 and value 922337203685477580: the positive limit
    // gives 922337203685477579, an overflow, while the negative limit gives 922337203685477580,
    // which still fits.
    if (value > (limit - d) / base) {
      overflow = true;
      continue;
    }
    value = value * base + d;
  }
  // The loop merely skips underscores; their placement is judged on the original text, because a
  // base prefix already removed from s may legally precede one. This comes before the overflow
  // test, so misplaced underscores win as Malformed.
  if (underscores && !underscoreOK(s0)) return std::unexpected(NumberFault::Malformed);
  if (overflow) return std::unexpected(NumberFault::OutOfRange);
  // A magnitude of 2^63 has no positive int64 counterpart to negate, so it is mapped to INT64_MIN
  // directly.
  if (neg) return value == (1ULL << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

// The match is exact, not case-insensitive: "True" and "TRUE" read, but "tRUE" and "yes" give
// nullopt.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string rpadSpaces(std::size_t n) { return std::string(n, ' '); }

}  // namespace

std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  // Control bytes without a short escape take two hex digits, so 0x1b becomes '\x1b'.
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  // A byte above 0x7f stands for the code point of the same number.
  if (c < 0xa0 || c == 0xad) return fmt::format("'\\u{:04x}'", c);
  // The remaining bytes are written as two-byte UTF-8: 0xe9 becomes 0xc3 0xa9, the top two bits
  // going into the first byte and the low six into the second.
  std::string s = "'";
  s += static_cast<char>(0xc0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3f));
  s += '\'';
  return s;
}

// ---------------------------------------------------------------- a value a flag cannot take

std::string wantsWholeNumber(std::string_view flag, std::string_view value) {
  return fmt::format("--{} takes a whole number, not {}", flag, text::quote(value));
}

std::string wantsNumberInRange(std::string_view flag, std::string_view value) {
  return fmt::format("--{} takes a whole number from {} to {}, not {}", flag, INT64_MIN, INT64_MAX,
                     text::quote(value));
}

std::string wantsTrueOrFalse(std::string_view flag, std::string_view value) {
  return fmt::format("--{} takes true or false, not {}", flag, text::quote(value));
}

std::string wantsDuration(std::string_view flag, std::string_view value, const text::DurationFault* why) {
  using Kind = text::DurationFault::Kind;
  const std::string given = text::quote(value);
  // The missing-unit case builds its suggestions from the given text, so "5" is answered with "5s"
  // and "5m".
  switch (why ? why->kind : Kind::Malformed) {
    case Kind::NoUnit:
      return fmt::format("--{} takes a duration with its unit, such as {} or {}, not {}", flag,
                         text::quote(std::string(value) + "s"), text::quote(std::string(value) + "m"), given);
    case Kind::UnknownUnit:
      return fmt::format("--{} takes a duration in h, m, s, ms, us or ns, not {}", flag, given);
    case Kind::TooLong:
      return fmt::format("--{} takes a duration of at most {}, not {}", flag, text::kLongestDuration, given);
    case Kind::Malformed:
      break;
  }
  return fmt::format("--{} takes a duration such as 30s, 5m or 1h30m, not {}", flag, given);
}

// ---------------------------------------------------------------- Flag

std::string Flag::valueString() const {
  switch (kind_) {
    case FlagKind::String: return asString();
    case FlagKind::Bool: return asBool() ? "true" : "false";
    case FlagKind::Int64: return std::to_string(asInt64());
    case FlagKind::Duration: return text::formatDuration(asDuration());
  }
  return {};
}

// Returns a reference, so the wrong-kind case needs a static empty string that outlives the call.
// In all four readers get_if yields null when target_ holds another pointer type, and **p goes
// through the variant to the bound variable.
const std::string& Flag::asString() const {
  static const std::string empty;
  auto* p = std::get_if<std::string*>(&target_);
  return p ? **p : empty;
}
bool Flag::asBool() const {
  auto* p = std::get_if<bool*>(&target_);
  return p ? **p : false;
}
std::int64_t Flag::asInt64() const {
  auto* p = std::get_if<std::int64_t*>(&target_);
  return p ? **p : 0;
}
std::chrono::nanoseconds Flag::asDuration() const {
  auto* p = std::get_if<std::chrono::nanoseconds*>(&target_);
  return p ? **p : std::chrono::nanoseconds{0};
}

// Text is converted before anything is stored, so a failed set leaves both the bound variable and
// the changed mark as they were.
sys::Status Flag::set(std::string_view text) {
  switch (kind_) {
    case FlagKind::String:
      *std::get<std::string*>(target_) = std::string(text);
      break;
    case FlagKind::Bool: {
      auto v = parseBool(text);
      if (!v) return fail(wantsTrueOrFalse(name_, text));
      *std::get<bool*>(target_) = *v;
      break;
    }
    case FlagKind::Int64: {
      auto v = parseInt64(text);
      if (!v) return fail(v.error() == NumberFault::OutOfRange ? wantsNumberInRange(name_, text)
                                                               : wantsWholeNumber(name_, text));
      *std::get<std::int64_t*>(target_) = *v;
      break;
    }
    case FlagKind::Duration: {
      auto v = text::parseDuration(text);
      if (!v) return fail(wantsDuration(name_, text, v.error().as<text::DurationFault>()));
      *std::get<std::chrono::nanoseconds*>(target_) = *v;
      break;
    }
  }
  changed_ = true;
  return {};
}

// The type of the pointer in target_ selects the alternative read from default_. The two must
// therefore hold the same type, or std::get throws; the add functions set them as a pair.
void Flag::reset() {
  std::visit(
      [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        *p = std::get<T>(default_);
      },
      target_);
  changed_ = false;
}

// ---------------------------------------------------------------- FlagSet

Flag& FlagSet::add(std::unique_ptr<Flag> f) {
  // The vector holds pointers, so its growth does not move a Flag; the returned reference and a
  // target_ pointing into the flag's own owned_ stay valid.
  flags_.push_back(std::move(f));
  Flag& r = *flags_.back();
  // Writes the default into the bound variable at once, overwriting what the caller had there.
  // target_ and default_ must be set before this point.
  r.reset();
  return r;
}

std::unique_ptr<Flag> FlagSet::newFlag(std::string_view name, std::string_view shorthand, std::string_view usage,
                                       FlagKind kind) {
  auto f = std::make_unique<Flag>();
  f->name_ = std::string(name);
  f->shorthand_ = std::string(shorthand);
  f->usage_ = std::string(usage);
  f->kind_ = kind;
  return f;
}

Flag& FlagSet::addString(std::string_view name, std::string_view shorthand, std::string def,
                         std::string_view usage, std::string* bind) {
  auto f = newFlag(name, shorthand, usage, FlagKind::String);
  // Copied before the move on the next step empties def.
  f->defValue_ = def;
  f->default_ = std::move(def);
  // Selects the string alternative first; std::get below would throw if owned_ held another type.
  f->owned_ = std::string();
  f->target_ = bind ? bind : &std::get<std::string>(f->owned_);
  return add(std::move(f));
}

Flag& FlagSet::addBool(std::string_view name, std::string_view shorthand, bool def,
                       std::string_view usage, bool* bind) {
  auto f = newFlag(name, shorthand, usage, FlagKind::Bool);
  f->defValue_ = def ? "true" : "false";
  // Lets a bare switch stand for true without consuming the next argument, which is why in "--yes
  // false" the word false becomes positional.
  f->noOptDefVal_ = "true";
  f->default_ = def;
  f->owned_ = false;
  f->target_ = bind ? bind : &std::get<bool>(f->owned_);
  return add(std::move(f));
}

Flag& FlagSet::addInt64(std::string_view name, std::string_view shorthand, std::int64_t def,
                        std::string_view usage, std::int64_t* bind) {
  auto f = newFlag(name, shorthand, usage, FlagKind::Int64);
  f->defValue_ = std::to_string(def);
  f->default_ = def;
  f->owned_ = std::int64_t{0};
  f->target_ = bind ? bind : &std::get<std::int64_t>(f->owned_);
  return add(std::move(f));
}

Flag& FlagSet::addDuration(std::string_view name, std::string_view shorthand, std::chrono::nanoseconds def,
                           std::string_view usage, std::chrono::nanoseconds* bind) {
  auto f = newFlag(name, shorthand, usage, FlagKind::Duration);
  f->defValue_ = text::formatDuration(def);
  f->default_ = def;
  f->owned_ = std::chrono::nanoseconds{0};
  f->target_ = bind ? bind : &std::get<std::chrono::nanoseconds>(f->owned_);
  return add(std::move(f));
}

Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name_ == name) return f.get();
  return nullptr;
}

Flag* FlagSet::lookupShorthand(std::string_view letter) const {
  // Flags without a short form store an empty shorthand_, so an empty letter would otherwise match
  // the first of them.
  if (letter.empty()) return nullptr;
  for (const auto& f : flags_)
    if (f->shorthand_ == letter) return f.get();
  return nullptr;
}

bool FlagSet::changed(std::string_view name) const {
  Flag* f = lookup(name);
  return f && f->changed();
}

std::vector<Flag*> FlagSet::all() const {
  std::vector<Flag*> v;
  v.reserve(flags_.size());
  for (const auto& f : flags_) v.push_back(f.get());
  return v;
}

std::vector<Flag*> FlagSet::sorted() const {
  auto v = all();
  std::stable_sort(v.begin(), v.end(), [](Flag* a, Flag* b) { return a->name() < b->name(); });
  return v;
}

bool FlagSet::hasAvailable() const {
  return !flags_.empty();
}

// Also overwrites the callers' bound variables with the defaults, not just the changed marks.
void FlagSet::resetAll() {
  for (auto& f : flags_) f->reset();
}

// ---------------------------------------------------------------- FlagView

void FlagView::merge(const FlagSet& set) {
  // The order of merges decides precedence: the command's own set has to go in before the
  // inherited ones for its flags to win.
  for (Flag* f : set.all()) add(f);
}

void FlagView::add(Flag* f) {
  // A shadowed flag is left out entirely, so its short letter cannot be reached through this view
  // either.
  if (!lookup(f->name())) flags_.push_back(f);
}

Flag* FlagView::lookup(std::string_view name) const {
  for (Flag* f : flags_)
    if (f->name() == name) return f;
  return nullptr;
}

Flag* FlagView::lookupShorthand(char letter) const {
  // The first flag with the letter wins: own flags come before inherited ones.
  for (Flag* f : flags_)
    if (f->shorthand().size() == 1 && f->shorthand()[0] == letter) return f;
  return nullptr;
}

std::vector<Flag*> FlagView::sorted() const {
  auto v = flags_;
  std::stable_sort(v.begin(), v.end(), [](Flag* a, Flag* b) { return a->name() < b->name(); });
  return v;
}

bool FlagView::hasAvailable() const {
  return !flags_.empty();
}

namespace {

sys::Status setFlag(Flag& f, std::string_view value) {
  auto st = f.set(value);
  if (!st) {
    // Passes on only the text of the error, behind the prefix callers test for.
    return fail("invalid argument: " + st.error().text());
  }
  return {};
}

}  // namespace

// Flags are set as they are met, and an error returns at once without undoing the earlier ones.
// Flags and positionals may be mixed: "a --yes b" sets yes and returns a and b.
sys::Result<std::vector<std::string>> FlagView::parse(const std::vector<std::string>& args) const {
  std::vector<std::string> positional;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    // An empty argument and a lone "-" are positional.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        // i already points past the "--", so the marker itself is not returned.
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      std::string_view body = std::string_view(s).substr(2);
      if (body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + s);
      auto eq = body.find('=');
      // With no '=' eq is npos, and substr then takes the whole body as the name.
      std::string_view name = body.substr(0, eq);
      Flag* f = lookup(name);
      if (!f) return fail(fmt::format("unknown flag: --{}", name));
      std::string_view value;
      std::string next;
      if (eq != std::string_view::npos) {
        // "--name=" gives an empty value, which a string flag accepts and a bool or whole-number
        // flag refuses.
        value = body.substr(eq + 1);
      } else if (!f->noOptDefVal().empty()) {
        value = f->noOptDefVal();
      } else if (i < args.size()) {
        // The next argument is taken whatever it looks like: "--output --yes" stores "--yes" in a
        // string flag output. An argument of "--" is swallowed the same way.
        next = args[i++];
        value = next;
      } else {
        return fail("flag needs an argument: " + s);
      }
      if (auto st = setFlag(*f, value); !st) return std::unexpected(st.error());
      continue;
    }
    // One or more single-letter flags: -q, -qy, -ojson, -o=json, -o json.
    std::string_view shorts = std::string_view(s).substr(1);
    // Each round handles one letter and continues with rest. For "-qyo json", q and y are switches
    // and leave "yo" and then "o"; o has nothing attached and takes json from the next argument.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = lookupShorthand(c);
      if (!f) {
        return fail(fmt::format("unknown shorthand flag: {} in -{}", quoteChar(static_cast<unsigned char>(c)),
                                shorts));
      }
      std::string_view value;
      std::string_view rest = shorts.substr(1);
      // Tested before the no-value default so that "-y=false" can turn a switch off instead of
      // reading '=' as another letter.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest = {};
      } else if (!f->noOptDefVal().empty()) {
        // rest is kept here, unlike in the attached-value cases, so the letters after a switch are
        // read as further flags.
        value = f->noOptDefVal();
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        rest = {};
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return fail(fmt::format("flag needs an argument: {} in -{}", quoteChar(static_cast<unsigned char>(c)),
                                shorts));
      }
      if (auto st = setFlag(*f, value); !st) return std::unexpected(st.error());
      shorts = rest;
    }
  }
  return positional;
}

// Works in two passes, because the column where descriptions start depends on the longest head.
// Widths are counted in bytes.
std::string FlagView::usages() const {
  struct Line {
    std::string head;
    std::string tail;
  };
  std::vector<Line> lines;
  std::size_t maxlen = 0;
  for (Flag* f : sorted()) {
    Line l;
    if (!f->shorthand().empty())
      l.head = fmt::format("  -{}, --{}", f->shorthand(), f->name());
    else
      l.head = fmt::format("      --{}", f->name());
    std::string_view varname;
    switch (f->kind()) {
      case FlagKind::String: varname = "string"; break;
      case FlagKind::Bool: varname = ""; break;
      case FlagKind::Int64: varname = "int"; break;
      case FlagKind::Duration: varname = "duration"; break;
    }
    if (!varname.empty()) {
      l.head += ' ';
      l.head += varname;
    }
    if (!f->noOptDefVal().empty() && f->kind() != FlagKind::Bool) {
      l.head += fmt::format("[={}]", f->noOptDefVal());
    } else if (f->kind() == FlagKind::Bool && f->noOptDefVal() != "true") {
      l.head += fmt::format("[={}]", f->noOptDefVal());
    }
    maxlen = std::max(maxlen, l.head.size());
    l.tail = f->usage();
    // A default equal to the kind's zero value is not worth showing. The test compares the text in
    // defValue(), so it depends on the notation the add functions store there.
    bool zero = false;
    switch (f->kind()) {
      case FlagKind::String: zero = f->defValue().empty(); break;
      case FlagKind::Bool: zero = f->defValue() == "false"; break;
      case FlagKind::Int64: zero = f->defValue() == "0"; break;
      case FlagKind::Duration: zero = f->defValue() == "0s"; break;
    }
    if (!zero) {
      if (f->kind() == FlagKind::String)
        l.tail += fmt::format(" (default {})", text::quote(f->defValue()));
      else
        l.tail += fmt::format(" (default {})", f->defValue());
    }
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const auto& l : lines) {
    out += l.head;
    // The longest head gets three spaces and shorter ones make up the difference: with maxlen 20,
    // a head of 14 is followed by 9.
    out += rpadSpaces(maxlen - l.head.size() + 3);
    // Continuation lines of a multi-line usage line up under the first.
    for (char c : l.tail) {
      out += c;
      if (c == '\n') out += rpadSpaces(maxlen + 3);
    }
    out += '\n';
  }
  return out;
}

}  // namespace vorn::command
