// The command tree of a command-line program: nested commands with use
// lines, help texts, examples, aliases and hidden commands; persistent flags
// inherited by every subcommand; argument rules; pre-run hooks; generated
// help and usage; "did you mean" suggestions.
//
// A tree is built once per invocation and executed once. A child may be
// registered as a factory instead, built the first time the tree is walked
// past its parent (below), so that help for one command or a command line
// builds only the commands it names and those it lists:
//
//   command::Command root;
//   root.use = "vorn";
//   root.shortHelp = "...";
//   auto& out = root.persistentFlags().addString("output", "o", "table", "output format", &g.output);
//   auto& vol = root.addCommand(std::make_unique<command::Command>());
//   vol.use = "volume";
//   auto& create = vol.addCommand(...);
//   create.args = command::exactArgs(1);
//   create.run = [&](command::Command& c, const command::Args& args) -> sys::Status { ... };
//   root.addCommand([&] { return newAuthCmd(app); });  // built on first need
//   sys::Status st = root.execute(argv_without_program_name);
//
// The help command ("help [command]") and the -h/--help flag are added at
// execution time. Nothing here prints errors: execute() returns them, and
// help goes to out(). Error texts contain the phrases "unknown command",
// "unknown flag", "unknown shorthand flag", "flag needs an argument",
// "bad flag syntax", "accepts ", "required flag", "invalid argument",
// "requires at least", "requires exactly", by which callers tell usage errors.
//
// Everything a generator needs (completion scripts, manual and Markdown
// pages) is public: children(), the flag sets, isAvailable(), validArgs,
// useLine(), commandPath().
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/command/flags.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::command {

class Command;

using Args = std::vector<std::string>;
// A handler or hook: the command being executed and its positional arguments.
using Handler = std::function<sys::Status(Command& cmd, const Args& args)>;
// An argument rule: checks the positional arguments before any hook runs.
using ArgRule = std::function<sys::Status(const Command& cmd, const Args& args)>;
// Builds a child command (never null); see Command::addCommand.
using Factory = std::function<std::unique_ptr<Command>()>;

// Argument rules. Their messages:
//   noArgs          unknown command "x" for "vorn volume list"
//   exactArgs(n)    accepts n arg(s), received m
//   minimumNArgs(n) requires at least n arg(s), only received m
//   maximumNArgs(n) accepts at most n arg(s), received m
//   rangeArgs(a,b)  accepts between a and b arg(s), received m
// A command without a rule accepts any arguments, except the root of a tree
// with subcommands, where a stray word is an unknown command (with
// suggestions).
ArgRule noArgs();
ArgRule exactArgs(int n);
ArgRule minimumNArgs(int n);
ArgRule maximumNArgs(int n);
ArgRule rangeArgs(int min, int max);

class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // --- what the command is --------------------------------------------------
  // The use line: the name first, then what help shows of the arguments
  // ("create <name>", "open <directory or zip>...").
  std::string use;
  std::string shortHelp;   // one line, shown in the parent's command list
  std::string longHelp;    // shown at the top of the command's own help
  std::string example;     // shown under "Examples:" as written (indent it yourself)
  std::vector<std::string> aliases;
  // Left out of help, command lists, suggestions and completion; still runnable.
  bool hidden = false;
  // The values completion offers for the positional arguments.
  std::vector<std::string> validArgs;

  // --- behaviour ------------------------------------------------------------
  ArgRule args;                 // empty: see the argument rules above
  Handler run;                  // empty: the command only shows its help
  Handler preRun;               // runs before run, for this command only
  // Runs before run for this command and every descendant that does not
  // have one of its own (the nearest one counts, not every one on the path).
  Handler persistentPreRun;

  // --- tree -----------------------------------------------------------------
  // Takes ownership and returns the added child.
  Command& addCommand(std::unique_ptr<Command> child);
  // Registers a child that `make` builds when it is first needed: when a
  // command line is looked up past this command, when this command's help
  // lists its children, or when a generator walks the tree (children()).
  // Until then only its place in the list exists. `make` runs at most once;
  // the children it registers the same way wait in their turn.
  void addCommand(Factory make);
  // Direct children sorted by name (hidden ones included); builds those
  // not built yet.
  std::vector<Command*> children() const;
  Command* parent() const { return parent_; }
  Command& root();
  const Command& root() const;
  // The direct child called `name` or having it as an alias, or nullptr.
  // Builds the children in the order they were added until it finds it.
  Command* findChild(std::string_view name) const;
  // Calls f on every command below this one: at once on those already
  // built, and on each other one as it joins the tree (added, or built by its
  // factory), after its own children are registered. For rules that hold for
  // a whole tree.
  void applyBelow(std::function<void(Command&)> f);

  // --- flags ----------------------------------------------------------------
  FlagSet& flags() { return localFlags_; }                       // this command only
  FlagSet& persistentFlags() { return persistentFlags_; }        // this one and below
  const FlagSet& flags() const { return localFlags_; }
  const FlagSet& persistentFlags() const { return persistentFlags_; }
  // Every flag this command understands (own first, then inherited from the
  // nearest ancestor outwards); an own flag shadows an inherited one.
  FlagView allFlags() const;
  // What help lists under "Flags:": own local and own persistent flags.
  FlagView localFlagsView() const;
  // What help lists under "Global Flags:": ancestors' persistent flags that
  // no own flag shadows.
  FlagView inheritedFlagsView() const;
  // The flag `name` as this command sees it, or nullptr.
  Flag* flag(std::string_view name) const;
  // Whether flag `name` was set on the command line.
  bool changed(std::string_view name) const;
  // Every flag in the subtree back to its default and not changed (a child
  // not built yet has no flags to reset).
  void resetFlags();

  // --- names and texts ------------------------------------------------------
  std::string name() const;           // first word of use
  std::string commandPath() const;    // "vorn volume create"
  std::string useLine() const;        // "vorn volume create <name> [flags]"
  std::string nameAndAliases() const; // "restore-points, rp"
  bool runnable() const { return static_cast<bool>(run); }
  bool hasSubCommands() const { return !children_.empty(); }
  // Shown in lists: not hidden, not the help command, and runnable or
  // holding an available subcommand.
  bool isAvailable() const;
  bool hasAvailableSubCommands() const;

  // The usage block ("Usage:" ... "Use \"... [command] --help\" ...").
  std::string usageString();
  // The help: long (or short) help, a blank line, then the usage block.
  std::string helpString();
  // Writes helpString() to out(); a write error is returned.
  sys::Status help();

  // Names of children close to `typed` (edit distance at most 2, ignoring
  // case, or a prefix), available ones only, sorted.
  std::vector<std::string> suggestionsFor(std::string_view typed) const;
  // `unknown command "<typed>" for "<path>"`, then the suggestions for
  // `typed` ("Did you mean this?" and one name a line) when there are any:
  // the one text of a word that names no child, wherever it is caught.
  std::string unknownCommandText(std::string_view typed) const;

  // --- input and output -----------------------------------------------------
  // Nearest setting on the way to the root; stdout, stderr, stdin by default.
  void setOut(std::FILE* f) { out_ = f; }
  void setErr(std::FILE* f) { err_ = f; }
  void setIn(std::FILE* f) { in_ = f; }
  std::FILE* out() const;
  std::FILE* err() const;
  std::FILE* in() const;

  // --- execution ------------------------------------------------------------
  // Runs the command line `args` (without the program name) from this
  // command, which should be the root: finds the command the words name,
  // parses its flags, then help (for -h/--help or a command without a
  // handler), or: argument rule, the nearest persistent pre-run hook, the
  // pre-run hook, required flags, the handler. Returns the first error,
  // unchanged; prints nothing but help.
  sys::Status execute(const Args& args);
  // The command that execute() ran or failed in (the root before that).
  Command* executedCommand() const { return executed_; }

  // Adds the help flag (-h/--help, "help for <name>") when missing. execute()
  // does this for the command it runs; generators call it for every command.
  void initHelpFlag();
  // Adds the "help [command]" command to a tree with subcommands when missing.
  void initHelpCommand();

 private:
  // The command named by the words of `args` and the arguments left for it.
  // With typedBefore: how many of those arguments stood before the word that
  // named the command.
  sys::Result<std::pair<Command*, Args>> find(const Args& args, std::size_t* typedBefore = nullptr);
  // Parses the flags and runs. The first typedBefore arguments were typed
  // before the command's name: there a flag of the command that shadows an
  // inherited one means the inherited one (`vorn --profile corp volume
  // writeback x` names the config profile, not the command's own --profile).
  sys::Status executeFound(Command& c, const Args& args, std::size_t typedBefore = 0);

  std::string_view firstWord() const;

  // A place in the list of children: the command, or its factory until the
  // command is first needed.
  struct Child {
    std::unique_ptr<Command> cmd;
    Factory make;
  };
  // The i-th child in the order added, built if it was not yet.
  Command* childAt(std::size_t i) const;
  // Makes c (just added or built) a child of this one and applies the rules
  // of applyBelow() registered here and above to it and its built subtree.
  void adopt(Command& c) const;
  // f on c and on every built command below c.
  static void applyTo(Command& c, const std::function<void(Command&)>& f);

  Command* parent_ = nullptr;
  // Built on demand from const members too (children(), findChild(), ...):
  // building changes what is known, never what the tree is.
  mutable std::vector<Child> children_;
  mutable std::size_t maxChildNameLen_ = 0;  // over every child ever built, for alignment
  std::vector<std::function<void(Command&)>> rulesBelow_;
  FlagSet localFlags_;
  FlagSet persistentFlags_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::FILE* in_ = nullptr;
  bool isHelpCommand_ = false;
  Command* executed_ = nullptr;
};

// Edit distance between a and b, counted over bytes; with ignoreCase, ASCII
// letters compare without case.
int levenshtein(std::string_view a, std::string_view b, bool ignoreCase);

}  // namespace vorn::command
