// Command-line flags: typed values bound to the caller's variables, the
// "changed" mark, and the parser for one command's arguments.
//
// Spellings understood: --name value, --name=value, -n value, -nvalue,
// -n=value, combined single-letter switches (-qy, -qyo json), bool switches
// with an explicit value (--yes=false, -y=false; never "--yes false"), and
// "--" ending the flags. The last occurrence of a flag wins (a string list
// gathers every occurrence instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/internal/sys/error.hpp"
#include "cli/internal/text/duration.hpp"

namespace vorn::command {

enum class FlagKind { String, Bool, Int64, Duration };

class Flag {
 public:
  const std::string& name() const { return name_; }
  // The one-letter short form, or empty.
  const std::string& shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  FlagKind kind() const { return kind_; }
  // The default as help shows it ("table", "false", "0", "30s").
  const std::string& defValue() const { return defValue_; }
  // The value an option takes when given without one ("true" for a bool), or empty.
  const std::string& noOptDefVal() const { return noOptDefVal_; }
  // The current value as text, in the same notation as defValue().
  std::string valueString() const;

  // Set on the command line of this invocation (whatever the value).
  bool changed() const { return changed_; }
  bool required() const { return required_; }

  // Builder-style settings.
  Flag& markRequired(bool on = true) { required_ = on; return *this; }

  // Typed readers (the bound variable's current value). Reading a flag as the
  // wrong kind gives the empty value of that kind.
  const std::string& asString() const;
  bool asBool() const;
  std::int64_t asInt64() const;
  std::chrono::nanoseconds asDuration() const;

  // Parses `text` into the value and marks the flag changed. The error is
  // the bare reason, worded by the wants* helpers below ("--parallel takes
  // a whole number, not \"abc\""); the parser puts "invalid argument: "
  // before it.
  sys::Status set(std::string_view text);
  // Back to the default, not changed.
  void reset();

 private:
  friend class FlagSet;
  using Target = std::variant<std::string*, bool*, std::int64_t*, std::chrono::nanoseconds*>;
  using Default = std::variant<std::string, bool, std::int64_t, std::chrono::nanoseconds>;

  std::string name_;
  std::string shorthand_;
  std::string usage_;
  FlagKind kind_ = FlagKind::String;
  std::string defValue_;
  std::string noOptDefVal_;
  bool changed_ = false;
  bool required_ = false;
  Target target_;
  Default default_;
  Default owned_;  // storage when the caller binds no variable
};

// An ordered set of flags owned by one command (its local or its persistent
// flags). Flags keep their addresses for the life of the set.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each adds a flag and sets the bound variable (when given) to `def`. With
  // no variable the flag keeps its own value; read it through the Flag.
  // `shorthand` is "" or one letter.
  Flag& addString(std::string_view name, std::string_view shorthand, std::string def,
                  std::string_view usage, std::string* bind = nullptr);
  Flag& addBool(std::string_view name, std::string_view shorthand, bool def,
                std::string_view usage, bool* bind = nullptr);
  Flag& addInt64(std::string_view name, std::string_view shorthand, std::int64_t def,
                 std::string_view usage, std::int64_t* bind = nullptr);
  Flag& addDuration(std::string_view name, std::string_view shorthand,
                    std::chrono::nanoseconds def, std::string_view usage,
                    std::chrono::nanoseconds* bind = nullptr);

  Flag* lookup(std::string_view name) const;
  Flag* lookupShorthand(std::string_view letter) const;
  // Whether `name` exists and was set on the command line.
  bool changed(std::string_view name) const;

  // In the order they were added.
  std::vector<Flag*> all() const;
  // Sorted by name, as help lists them.
  std::vector<Flag*> sorted() const;
  bool empty() const { return flags_.empty(); }
  bool hasAvailable() const;  // any flag that is not hidden

  void resetAll();

 private:
  static std::unique_ptr<Flag> newFlag(std::string_view name, std::string_view shorthand,
                                       std::string_view usage, FlagKind kind);
  Flag& add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The flags one command understands: its own, then those it inherits, by
// name; an own flag shadows an inherited one of the same name (and so does
// its short letter). A view over flags owned elsewhere.
class FlagView {
 public:
  // Adds every flag of `set` whose name is not present yet.
  void merge(const FlagSet& set);
  void add(Flag* f);

  Flag* lookup(std::string_view name) const;
  Flag* lookupShorthand(char letter) const;
  // A copy, so that iterating allFlags().flags() is safe.
  std::vector<Flag*> flags() const { return flags_; }
  std::vector<Flag*> sorted() const;
  bool hasAvailable() const;

  // Parses `args` (the command path words already removed): sets flags and
  // returns the positional arguments in order. Stops at "--" (everything
  // after it is positional). Errors carry the usage phrases callers test for:
  //   unknown flag: --x
  //   unknown shorthand flag: 'x' in -x
  //   flag needs an argument: --output        flag needs an argument: 'o' in -o
  //   bad flag syntax: ---x
  //   invalid argument: --parallel takes a whole number, not "abc"
  sys::Result<std::vector<std::string>> parse(const std::vector<std::string>& args) const;

  // Aligned usage lines as help prints them (hidden flags left out), each
  // ending in a newline; sorted by name.
  std::string usages() const;

 private:
  std::vector<Flag*> flags_;
};

// What a flag wants when it was given a value it cannot take, one helper for
// each kind of value; `flag` is the name without dashes, `value` as given:
//   --parallel takes a whole number, not "abc"
//   --store takes a whole number from -9223372036854775808 to 9223372036854775807, not "99999999999999999999"
//   --yes takes true or false, not "maybe"
//   --every takes a duration such as 30s, 5m or 1h30m, not "abc"
//   --wait takes a duration with its unit, such as "5s" or "5m", not "5"
//   --wait takes a duration in h, m, s, ms, us or ns, not "1d"
//   --wait takes a duration of at most 2562047h47m16.854775807s, not "3000000h"
std::string wantsWholeNumber(std::string_view flag, std::string_view value);
std::string wantsNumberInRange(std::string_view flag, std::string_view value);
std::string wantsTrueOrFalse(std::string_view flag, std::string_view value);
// `why` (parseDuration's cause; null reads as malformed) picks the words.
std::string wantsDuration(std::string_view flag, std::string_view value, const text::DurationFault* why);

// One byte as a character literal: 'x', '\'', '\x00'; a byte above 0x7f
// stands for the code point of the same number.
std::string quoteChar(unsigned char c);

}  // namespace vorn::command
