/*
 * Holds a tree of commands and runs one command line against it. execute() adds the help command,
 * find() follows the words down the tree, and executeFound() parses the flags and calls the rules,
 * hooks and handler. Children registered as factories are built in childAt(), and adopt() then
 * links them to their parent. Paths, inherited flags, streams and tree-wide rules all rely on that
 * link. Flags are not copied down the tree: each lookup merges the command's own sets with its
 * ancestors', so a help flag must be added before the view that should contain it is taken.
 */
#include "cli/internal/command/command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::command {
namespace {

using sys::fail;

// The narrowest name column in a command list; longer names widen it for the whole list.
constexpr std::size_t kMinNamePadding = 11;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

// A flag with a value for its bare form can stand alone, so the next word is not its value. Null
// means an unknown flag: in `--bogus x y` the word x is passed over and y is the first candidate
// for a command name.
bool takesValue(const Flag* f) { return f == nullptr || f->noOptDefVal().empty(); }

// Whether the word at args[i] is a flag that takes the following word as its
// value ("--name value", "-n value"). Unknown flags are assumed to take one.
bool consumesNext(const std::string& s, const FlagView& flags) {
  // The length test leaves out a bare "--", and a word with "=" already carries its value.
  if (s.size() > 2 && s[0] == '-' && s[1] == '-' && s.find('=') == std::string::npos)
    return takesValue(flags.lookup(std::string_view(s).substr(2)));
  // Only the exact two-character form can claim the next word; `-nvalue` holds its value itself.
  if (s.size() == 2 && s[0] == '-' && s[1] != '-' && s[1] != '=')
    return takesValue(flags.lookupShorthand(s[1]));
  return false;
}

// The words of args that are not flags or flag values, up to "--".
std::vector<std::string> stripFlags(const Args& args, const FlagView& flags) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (consumesNext(s, flags)) {
      i++;  // its value
      continue;
    }
    // A lone "-" starts with a dash and so does not count as a word here.
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// args without the first occurrence of the word x that is not a flag value;
// `at` is where it stood.
Args argsMinusFirst(const Args& args, const FlagView& flags, std::string_view x, std::size_t& at) {
  // Skips flags and values exactly as stripFlags() does, so the word removed is the one found
  // there. In `-o volume volume list`, with -o taking a value, the first "volume" stays and the
  // second goes, with `at` set to 2.
  for (std::size_t pos = 0; pos < args.size(); pos++) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (consumesNext(s, flags)) {
      pos++;
      continue;
    }
    if (s.empty() || s[0] != '-') {
      if (s == x) {
        at = pos;
        Args out;
        out.reserve(args.size() - 1);
        out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
        out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
        return out;
      }
    }
  }
  return args;
}

std::string suggestionsText(const Command& c, std::string_view typed) {
  auto list = c.suggestionsFor(typed);
  if (list.empty()) return {};
  // Starts with a blank line because the text is appended to an error message.
  std::string s = "\n\nDid you mean this?\n";
  for (const auto& name : list) s += "\t" + name + "\n";
  return s;
}

std::string unknownCommand(std::string_view word, const Command& c) {
  return fmt::format("unknown command {} for {}", text::quote(word), text::quote(c.commandPath()));
}

sys::Status writeAll(std::FILE* f, std::string_view s) {
  if (s.empty()) return {};
  // Flushing at once makes a full disk or closed pipe show up here as an error instead of being
  // lost at exit. EIO stands in when errno is 0, so the error does not read as success.
  if (std::fwrite(s.data(), 1, s.size(), f) != s.size() || std::fflush(f) != 0)
    return fail(sys::errnoError("write", errno ? errno : EIO));
  return {};
}

// Whether s can stand between backquotes as it is: valid UTF-8 without a
// byte-order mark, a backquote, DEL or a control character other than tab.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    text::DecodedRune r = text::decodeRune(s);
    s.remove_prefix(r.size);
    // More than one byte means a properly decoded character, and of those only the byte-order mark
    // is refused.
    if (r.size > 1) {
      if (r.rune == 0xFEFF) return false;
      continue;
    }
    // Reached for single bytes only, so this is an invalid byte. A real U+FFFD in the text takes
    // three bytes and was accepted above.
    if (r.rune == text::kRuneError) return false;
    if ((r.rune < ' ' && r.rune != '\t') || r.rune == '`' || r.rune == 0x7F) return false;
  }
  return true;
}

// A list of words as [`a` `b`]: each in backquotes where it can stand there
// as it is, else double-quoted.
std::string quoteTopics(const Args& args) {
  std::string s = "[";
  for (std::size_t i = 0; i < args.size(); i++) {
    if (i) s += ' ';
    const std::string& a = args[i];
    s += canBackquote(a) ? "`" + a + "`" : text::quote(a);
  }
  s += "]";
  return s;
}

}  // namespace

// ---------------------------------------------------------------- rules

ArgRule noArgs() {
  return [](const Command& c, const Args& args) -> sys::Status {
    if (!args.empty()) return fail(unknownCommand(args[0], c));
    return {};
  };
}

ArgRule exactArgs(int n) {
  return [n](const Command&, const Args& args) -> sys::Status {
    // Counts are compared as int; against an unsigned size a negative n would turn into a huge
    // number.
    if (static_cast<int>(args.size()) != n)
      return fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    return {};
  };
}

ArgRule minimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> sys::Status {
    if (static_cast<int>(args.size()) < n)
      return fail(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    return {};
  };
}

ArgRule maximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> sys::Status {
    if (static_cast<int>(args.size()) > n)
      return fail(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    return {};
  };
}

ArgRule rangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> sys::Status {
    int got = static_cast<int>(args.size());
    // Both ends are allowed: rangeArgs(1, 2) takes one or two arguments.
    if (got < min || got > max)
      return fail(fmt::format("accepts between {} and {} arg(s), received {}", min, max, got));
    return {};
  };
}

// Keeps just two rows of the edit-distance table, the finished one in prev and the one being
// filled in cur. For "lst" and "list" the rows are 0 1 2 3 4, then 1 0 1 2 3, then 2 1 1 1 2, then
// 3 2 2 2 1, and the last number, 1, is the answer: one inserted letter.
int levenshtein(std::string_view a0, std::string_view b0, bool ignoreCase) {
  std::string a(a0), b(b0);
  if (ignoreCase) {
    a = text::asciiLower(a);
    b = text::asciiLower(b);
  }
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: building the first j letters from nothing takes j insertions.
  for (std::size_t j = 0; j <= b.size(); j++) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); j++) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a letter of a, inserting one of b, or pairing the two at no cost
      // when they are equal.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap left the last finished row in prev. With an empty a the loop never ran and row zero
  // gives the length of b.
  return prev[b.size()];
}

// ---------------------------------------------------------------- tree

Command& Command::addCommand(std::unique_ptr<Command> child) {
  // Taken before the move below empties `child`. The command itself stays at the same address when
  // the list grows, so references returned earlier remain valid.
  Command& c = *child;
  children_.push_back({std::move(child), nullptr});
  adopt(c);
  return c;
}

void Command::addCommand(Factory make) { children_.push_back({nullptr, std::move(make)}); }

Command* Command::childAt(std::size_t i) const {
  if (!children_[i].cmd) {
    // The factory is taken out of its place before it runs. The place is indexed afresh
    // afterwards, because a reference held across the call would dangle if the factory registered
    // siblings here and the list grew.
    Factory make = std::move(children_[i].make);
    children_[i].make = nullptr;
    std::unique_ptr<Command> built = make();
    Command& c = *built;
    children_[i].cmd = std::move(built);
    adopt(c);
  }
  return children_[i].cmd.get();
}

void Command::adopt(Command& c) const {
  // The parent is set before any rule runs, so a rule can already see the command's path and
  // inherited flags. The const_cast is needed because const members build children too.
  c.parent_ = const_cast<Command*>(this);
  maxChildNameLen_ = std::max(maxChildNameLen_, c.name().size());
  // Walks from here to the root, nearest rules first. If this command has no parent yet, the rules
  // further up reach c later, when the branch itself is adopted and applyTo() goes through its
  // built commands.
  for (const Command* p = this; p; p = p->parent_)
    for (const auto& f : p->rulesBelow_) applyTo(c, f);
}

void Command::applyTo(Command& c, const std::function<void(Command&)>& f) {
  f(c);
  // Places still holding a factory are skipped; their commands get the rules from adopt() when
  // they are built.
  for (auto& ch : c.children_)
    if (ch.cmd) applyTo(*ch.cmd, f);
}

void Command::applyBelow(std::function<void(Command&)> f) {
  for (auto& ch : children_)
    if (ch.cmd) applyTo(*ch.cmd, f);
  // Must come after the loop, since f is empty once it has been moved. Storing it is what reaches
  // the commands that join later.
  rulesBelow_.push_back(std::move(f));
}

std::vector<Command*> Command::children() const {
  std::vector<Command*> v;
  v.reserve(children_.size());
  for (std::size_t i = 0; i < children_.size(); i++) v.push_back(childAt(i));
  // Sorts the returned pointers only: children_ keeps the order of adding, on which childAt()
  // indexes rely. Children of equal name stay in that order too.
  std::stable_sort(v.begin(), v.end(), [](Command* a, Command* b) { return a->firstWord() < b->firstWord(); });
  return v;
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

const Command& Command::root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

Command* Command::findChild(std::string_view name) const {
  for (std::size_t i = 0; i < children_.size(); i++) {
    Command* c = childAt(i);
    if (c->firstWord() == name) return c;
    // Aliases are checked child by child, so an earlier child's alias wins over a later child's
    // name.
    for (const auto& a : c->aliases)
      if (a == name) return c;
  }
  return nullptr;
}

// ---------------------------------------------------------------- flags

FlagView Command::allFlags() const {
  FlagView v;
  v.merge(localFlags_);
  v.merge(persistentFlags_);
  // Ancestors contribute their persistent flags only; their local ones, the help flag added by
  // initHelpFlag() among them, stay with them.
  for (const Command* p = parent_; p; p = p->parent_) v.merge(p->persistentFlags_);
  return v;
}

FlagView Command::localFlagsView() const {
  FlagView v;
  v.merge(localFlags_);
  v.merge(persistentFlags_);
  return v;
}

FlagView Command::inheritedFlagsView() const {
  FlagView local = localFlagsView();
  FlagView v;
  for (const Command* p = parent_; p; p = p->parent_) {
    for (Flag* f : p->persistentFlags_.all())
      if (!local.lookup(f->name())) v.add(f);
  }
  return v;
}

Flag* Command::flag(std::string_view name) const { return allFlags().lookup(name); }

bool Command::changed(std::string_view name) const {
  // A name this command does not know counts as not changed.
  Flag* f = flag(name);
  return f && f->changed();
}

void Command::resetFlags() {
  localFlags_.resetAll();
  persistentFlags_.resetAll();
  for (auto& c : children_)
    if (c.cmd) c.cmd->resetFlags();
}

void Command::initHelpFlag() {
  // Also finds an inherited "help", and makes repeated calls harmless to the flag set.
  if (allFlags().lookup("help")) return;
  std::string usage = "help for " + name();
  // When another visible flag already uses the letter h, help is reachable as --help only.
  bool letterFree = !allFlags().lookupShorthand('h');
  localFlags_.addBool("help", letterFree ? "h" : "", false, usage);
}

void Command::initHelpCommand() {
  if (children_.empty()) return;
  // Looks at built children only, so the check does not itself run factories.
  for (const auto& c : children_)
    if (c.cmd && c.cmd->isHelpCommand_) return;
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->shortHelp = "Help about any command";
  help->longHelp = "Help provides help for any command in the application.\nSimply type " + name() +
                   " help [path to command] for full details.";
  help->isHelpCommand_ = true;
  help->run = [](Command& self, const Args& args) -> sys::Status {
    Command& top = self.root();
    // Looks the topic up from the root, not from the help command. `help volume bogus` shows the
    // help of volume, since find() objects to a stray word only at the root and the leftover is
    // ignored here.
    auto found = top.find(args);
    if (!found || !found->first) {
      // An unknown topic is answered on out() with the root's usage and counts as success; only a
      // write error is returned.
      auto st = writeAll(self.out(), "Unknown help topic " + quoteTopics(args) + "\n");
      if (!st) return st;
      top.initHelpFlag();
      return writeAll(self.out(), top.usageString());
    }
    found->first->initHelpFlag();
    return found->first->help();
  };
  // Goes through the usual path, so rules set with applyBelow() reach the help command as well.
  addCommand(std::move(help));
}

// ---------------------------------------------------------------- names

std::string_view Command::firstWord() const {
  // A view into `use`, valid only until that string changes.
  std::string_view u = use;
  auto sp = u.find(' ');
  return sp == std::string_view::npos ? u : u.substr(0, sp);
}

std::string Command::name() const { return std::string(firstWord()); }

std::string Command::commandPath() const {
  if (parent_) return parent_->commandPath() + " " + name();
  return name();
}

std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + use : use;
  // A use line that places "[flags]" itself keeps it there and gets no second one.
  if (allFlags().hasAvailable() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::nameAndAliases() const {
  std::string s = name();
  for (const auto& a : aliases) s += ", " + a;
  return s;
}

bool Command::isAvailable() const {
  if (hidden || isHelpCommand_) return false;
  // A runnable command is settled without looking further, so its children are not built for this
  // test. A group whose children are all hidden counts as unavailable.
  return runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
  for (std::size_t i = 0; i < children_.size(); i++)
    if (childAt(i)->isAvailable()) return true;
  return false;
}

std::vector<std::string> Command::suggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  std::string typedLower = text::asciiLower(typed);
  for (Command* c : children()) {
    if (!c->isAvailable()) continue;
    std::string n = c->name();
    bool close = levenshtein(typed, n, true) <= 2;
    // Catches abbreviations the distance misses: "vol" is three edits from "volume" but is a
    // prefix of it.
    bool prefix = text::asciiLower(n).starts_with(typedLower);
    if (close || prefix) out.push_back(std::move(n));
  }
  return out;
}

std::string Command::unknownCommandText(std::string_view typed) const {
  return unknownCommand(typed, *this) + suggestionsText(*this, typed);
}

// ---------------------------------------------------------------- help

std::string Command::usageString() {
  std::string s = "Usage:";
  bool subs = hasAvailableSubCommands();
  if (runnable()) s += "\n  " + useLine();
  if (subs) s += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) s += "\n\nAliases:\n  " + nameAndAliases();
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (subs) {
    s += "\n\nAvailable Commands:";
    std::vector<Command*> list = children();  // all built: the padding counts every name
    std::size_t pad = std::max(kMinNamePadding, maxChildNameLen_);
    for (Command* c : list) {
      // The help command is not "available", which keeps it out of suggestions, but it is listed
      // here.
      if (!c->isAvailable() && !c->isHelpCommand_) continue;
      s += fmt::format("\n  {:<{}} {}", c->name(), pad, c->shortHelp);
    }
  }
  FlagView local = localFlagsView();
  // Trimming the trailing line ends keeps exactly one blank line before the next block.
  if (local.hasAvailable()) s += "\n\nFlags:\n" + trimRight(local.usages());
  FlagView inherited = inheritedFlagsView();
  if (inherited.hasAvailable()) s += "\n\nGlobal Flags:\n" + trimRight(inherited.usages());
  if (subs) s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  s += "\n";
  return s;
}

std::string Command::helpString() {
  std::string s;
  const std::string& top = longHelp.empty() ? shortHelp : longHelp;
  std::string trimmed = trimRight(top);
  if (!trimmed.empty()) s += trimmed + "\n\n";
  // A command with neither handler nor children has nothing to call, so its help is the text
  // alone.
  if (runnable() || hasSubCommands()) s += usageString();
  return s;
}

sys::Status Command::help() { return writeAll(out(), helpString()); }

// ---------------------------------------------------------------- I/O

std::FILE* Command::out() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return c->out_;
  return stdout;
}

std::FILE* Command::err() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return c->err_;
  return stderr;
}

std::FILE* Command::in() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->in_) return c->in_;
  return stdin;
}

// ---------------------------------------------------------------- execution

sys::Result<std::pair<Command*, Args>> Command::find(const Args& args, std::size_t* typedBefore) {
  Command* c = this;
  Args rest = args;
  std::size_t before = 0;
  while (true) {
    // Has to precede allFlags(): an unknown --help would be taken to claim the next word, and
    // `vorn --help volume` would lose its command.
    c->initHelpFlag();
    FlagView flags = c->allFlags();
    auto words = stripFlags(rest, flags);
    if (words.empty()) break;
    Command* next = c->findChild(words[0]);
    if (!next) break;
    // Each round removes one name and overwrites `before`. For `-o json volume list x`, "volume"
    // goes from index 2, then "list" from index 2, leaving `-o json x` with two arguments typed
    // before the name.
    rest = argsMinusFirst(rest, flags, words[0], before);
    c = next;
  }
  if (typedBefore) *typedBefore = before;
  // Only a root without a rule of its own rejects a stray word here; below it, leftovers stay in
  // the arguments for executeFound().
  if (!c->args && !c->parent_ && c->hasSubCommands()) {
    auto words = stripFlags(rest, c->allFlags());
    if (!words.empty()) {
      return fail(c->unknownCommandText(words[0]));
    }
  }
  return std::pair{c, std::move(rest)};
}

sys::Status Command::execute(const Args& args) {
  executed_ = this;
  initHelpCommand();
  std::size_t typedBefore = 0;
  auto found = find(args, &typedBefore);
  if (!found) return std::unexpected(found.error());
  Command& c = *found->first;
  // Set before parsing, so a bad flag is attributed to the command it was typed for; if find()
  // fails, the root stays recorded.
  executed_ = &c;
  return executeFound(c, found->second, typedBefore);
}

sys::Status Command::executeFound(Command& c, const Args& args, std::size_t typedBefore) {
  c.initHelpFlag();
  FlagView flags = c.allFlags();
  sys::Result<std::vector<std::string>> positional;
  // With nothing typed before the name, one parse does. The upper bound keeps the split below
  // inside args.
  if (typedBefore == 0 || typedBefore > args.size()) {
    positional = flags.parse(args);
  } else {
    // Before the command's name the inherited flags come first.
    FlagView outer;
    // The reverse of the merge order in allFlags(): ancestors go first, so their flag is the one
    // met under a shared name.
    for (const Command* p = c.parent_; p; p = p->parent_) outer.merge(p->persistentFlags_);
    outer.merge(c.localFlags_);
    outer.merge(c.persistentFlags_);
    positional = outer.parse(Args(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(typedBefore)));
    if (positional) {
      // A "--" terminator always falls in this part, because the search for names stops at it; the
      // words it protects are therefore parsed together with it.
      auto after = flags.parse(Args(args.begin() + static_cast<std::ptrdiff_t>(typedBefore), args.end()));
      if (!after) return std::unexpected(after.error());
      // Appending keeps the positional arguments in the order they were typed.
      positional->insert(positional->end(), after->begin(), after->end());
    }
  }
  if (!positional) return std::unexpected(positional.error());

  // Comes before the argument rule, the hooks and the required flags, so --help works on an
  // otherwise incomplete command line.
  if (Flag* h = flags.lookup("help"); h && h->kind() == FlagKind::Bool && h->asBool()) return c.help();
  if (!c.runnable()) return c.help();

  if (c.args) {
    if (auto st = c.args(c, *positional); !st) return st;
  }
  for (Command* p = &c; p; p = p->parent_) {
    if (p->persistentPreRun) {
      // The hook is given the command being run, not the ancestor it is set on. The search starts
      // at the command itself and stops at the first hook found.
      if (auto st = p->persistentPreRun(c, *positional); !st) return st;
      break;
    }
  }
  if (c.preRun) {
    if (auto st = c.preRun(c, *positional); !st) return st;
  }
  std::vector<std::string> missing;
  // Checked after the hooks, so an error from a hook is reported ahead of a missing flag. All
  // missing flags are gathered into one message.
  for (Flag* f : flags.sorted())
    if (f->required() && !f->changed()) missing.push_back(f->name());
  if (!missing.empty()) {
    std::string names;
    // The separator closes one quote and opens the next, and the format adds the outer pair: a and
    // b give `required flag(s) "a", "b" not set`.
    for (std::size_t i = 0; i < missing.size(); i++) names += (i ? "\", \"" : "") + missing[i];
    return fail(fmt::format("required flag(s) \"{}\" not set", names));
  }
  return c.run(c, *positional);
}

}  // namespace vorn::command
