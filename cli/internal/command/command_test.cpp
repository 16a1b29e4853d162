/*
 * Checks how a command tree parses a command line, picks the command to run, runs its hooks and
 * handler, and prints help. Most tests build a small sample tree whose handlers and hooks record
 * what ran, point its output at a capture, call execute, and compare the record, the flags and the
 * printed text with the wanted ones. Parsed values live in the tree, so table tests build a new
 * one for each row. A second set of tests describes a tree as plain data and builds it either at
 * once or through factories, to show that both print the same and that factories run no earlier
 * than a lookup or a help text needs them. The last tests call the character quoting and the flag
 * usage layout directly.
 */
#include "cli/internal/command/command.hpp"

#include <cstdio>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "tests/support/scoped.hpp"

namespace vorn::command {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

using testsupport::Capture;

// A tree shaped like the program's: global flags on the root, groups with
// subcommands, a leaf with its own flags, a hidden command, a local flag that
// shadows a global one.
struct Tree {
  // The handlers and hooks set up below capture this, and the global flags hold the addresses of
  // the strings and bools here. A Tree therefore has to stay where it was constructed; a copy or a
  // move would leave the commands writing to the old object.
  Command root;
  std::string ran;  // command path of the handler that ran
  Args args;
  // Hooks append here in the order they run, as "root:list", "auth:login" or "pre:whoami", so a
  // test can check the order as well as which hooks ran.
  std::vector<std::string> hooks;

  // The global flags write through to these. Defining a flag already stores its default, which is
  // why output reads "table" before anything is parsed.
  std::string profile, output;
  bool quiet = false, yes = false;

  // Adds a command whose handler does nothing but record its full path and its positional
  // arguments and report success. The parent takes ownership and the returned reference points at
  // the stored command, so the caller can go on to add flags, aliases or hooks. With the default
  // rule any number of arguments is accepted.
  Command& leaf(Command& parent, std::string use, std::string shortHelp, ArgRule rule = {}) {
    auto c = std::make_unique<Command>();
    c->use = std::move(use);
    c->shortHelp = std::move(shortHelp);
    c->args = std::move(rule);
    c->run = [this](Command& cmd, const Args& a) -> sys::Status {
      ran = cmd.commandPath();
      args = a;
      return {};
    };
    return parent.addCommand(std::move(c));
  }

  // Adds a command with no handler. Executing it as the last word prints its help and succeeds,
  // without running any hook.
  Command& group(Command& parent, std::string use, std::string shortHelp) {
    auto c = std::make_unique<Command>();
    c->use = std::move(use);
    c->shortHelp = std::move(shortHelp);
    return parent.addCommand(std::move(c));
  }

  Tree() {
    root.use = "vorn";
    root.shortHelp = "Vorn: disaster-recovery backup as a service";
    auto& pf = root.persistentFlags();
    pf.addString("profile", "", "", "config profile to use", &profile);
    pf.addString("output", "o", "table", "output format: table, json or plain", &output);
    pf.addBool("quiet", "q", false, "print results only, no notices", &quiet);
    pf.addBool("yes", "y", false, "answer yes to every confirmation", &yes);
    // Reads the bound variable, so it depends on the flags having been parsed first. The error for
    // "xml" gives the tests a failing hook: the handler must then not run. Commands under auth do
    // not get this check, because auth has a persistent hook of its own.
    root.persistentPreRun = [this](Command& c, const Args&) -> sys::Status {
      hooks.push_back("root:" + c.name());
      if (output == "xml") return sys::fail("unknown output format \"xml\" (table, json, plain)");
      return {};
    };

    auto& volume = group(root, "volume", "Create and manage volumes");
    volume.aliases = {"vol"};
    // The flags are chosen to cover the value types and both kinds of default. Help shows
    // "(default true)" for encrypt and "(default 30s)" for wait, but nothing for the empty size
    // and the zero store. The required size also lets the tests place that check after the
    // argument rule and the hooks.
    auto& create = leaf(volume, "create <name>", "Create a volume", exactArgs(1));
    create.flags().addString("size", "", "", "size, e.g. 100GB").markRequired();
    create.flags().addInt64("store", "", 0, "store id");
    create.flags().addDuration("wait", "w", 30s, "how long to wait");
    create.flags().addBool("encrypt", "e", true, "encrypt the volume");
    create.example = "  vorn volume create backups --size 100GB";
    leaf(volume, "list", "List volumes", noArgs());
    auto& del = leaf(volume, "delete <volume>...", "Delete volumes", minimumNArgs(1));
    del.aliases = {"rm"};
    leaf(volume, "rename <volume> <new-name>", "Rename", rangeArgs(1, 2));
    leaf(volume, "status [volume]", "Status", maximumNArgs(1));
    leaf(volume, "notes", "Anything goes");  // no rule: any arguments

    auto& auth = group(root, "auth", "Sign in");
    auto& login = leaf(auth, "login", "Sign in with a token");
    // Has the same name as a root flag and binds no variable. The tests read it through the
    // command's own flags, while the profile member of Tree shows whether the global flag was
    // touched.
    login.flags().addString("profile", "", "", "profile to save the token in");
    login.flags().addString("token", "", "", "token");
    auto& pre = leaf(auth, "whoami", "Who am I");
    pre.preRun = [this](Command&, const Args&) -> sys::Status {
      hooks.push_back("pre:whoami");
      return {};
    };
    // Stands in for the root's persistent hook for auth and the commands below it; the two are not
    // chained. whoami also has a preRun, which runs after this one.
    auth.persistentPreRun = [this](Command& c, const Args&) -> sys::Status {
      hooks.push_back("auth:" + c.name());
      return {};
    };

    auto& docs = leaf(root, "docs", "Generate docs");
    docs.hidden = true;
    leaf(root, "version", "Show the version", noArgs());
    leaf(root, "restore-points", "List restore points");
  }
};

// One row of the parsing table. A non-empty error makes it a failure case, where path, flags,
// changed and args are not looked at. In a success case flags may name just the values of
// interest, but changed and args must match in full.
struct Case {
  std::vector<std::string> argv;
  std::string path;                          // command that ran; empty when an error is expected
  std::map<std::string, std::string> flags;  // flag -> value text after parsing
  std::set<std::string> changed;             // exactly the flags set on the command line
  Args args;
  std::string error;  // a phrase the error must contain
};

// Collects names from the command's own and its inherited flags together. After "volume list -qy"
// this gives quiet and yes, both defined on the root. A flag set to its default value still
// counts, as changed tells whether it was typed and not whether its value differs.
std::set<std::string> changedFlags(const Command& c) {
  std::set<std::string> out;
  for (Flag* f : c.allFlags().flags())
    if (f->changed()) out.insert(f->name());
  return out;
}

TEST(CommandLine, ParsesAndDispatches) {
  // Some rows combine several rules. In "-qojson" q is a switch, so parsing goes on to o, which
  // takes the rest, "json", as its value. In "--store=0x10 --store -0b101" the second value wins
  // and gives -5, although it starts with a dash. The largest wait, 2562047h47m16.854775807s, is
  // 9223372036854775807 nanoseconds, the top of a signed 64-bit count, so 3000000h is refused.
  // With "-o xml extra" the argument rule reports first, as the hook that rejects xml has not run
  // yet.
  const std::vector<Case> cases = {
      // command paths, aliases, positional arguments
      {{"volume", "list"}, "vorn volume list", {{"output", "table"}}, {}, {}, ""},
      {{"vol", "rm", "a", "b"}, "vorn volume delete", {}, {}, {"a", "b"}, ""},
      {{"volume", "notes", "x", "y", "z"}, "vorn volume notes", {}, {}, {"x", "y", "z"}, ""},
      // every spelling of a value flag
      {{"volume", "list", "-o", "json"}, "vorn volume list", {{"output", "json"}}, {"output"}, {}, ""},
      {{"volume", "list", "-ojson"}, "vorn volume list", {{"output", "json"}}, {"output"}, {}, ""},
      {{"volume", "list", "-o=json"}, "vorn volume list", {{"output", "json"}}, {"output"}, {}, ""},
      {{"volume", "list", "--output=json"}, "vorn volume list", {{"output", "json"}}, {"output"}, {}, ""},
      {{"volume", "list", "--output", "json"}, "vorn volume list", {{"output", "json"}}, {"output"}, {}, ""},
      {{"volume", "list", "--output="}, "vorn volume list", {{"output", ""}}, {"output"}, {}, ""},
      // global flags before the command words, and between them
      {{"-o", "plain", "volume", "list"}, "vorn volume list", {{"output", "plain"}}, {"output"}, {}, ""},
      {{"volume", "--profile", "lab", "list"}, "vorn volume list", {{"profile", "lab"}}, {"profile"}, {}, ""},
      {{"--profile", "volume", "volume", "list"}, "vorn volume list", {{"profile", "volume"}}, {"profile"}, {}, ""},
      // last occurrence wins
      {{"volume", "list", "-o", "json", "--output", "plain"}, "vorn volume list", {{"output", "plain"}}, {"output"}, {}, ""},
      // combined switches, switches with values
      {{"volume", "list", "-qy"}, "vorn volume list", {{"quiet", "true"}, {"yes", "true"}}, {"quiet", "yes"}, {}, ""},
      {{"volume", "list", "-qyo", "json"}, "vorn volume list", {{"quiet", "true"}, {"yes", "true"}, {"output", "json"}}, {"quiet", "yes", "output"}, {}, ""},
      {{"volume", "list", "-qojson"}, "vorn volume list", {{"quiet", "true"}, {"output", "json"}}, {"quiet", "output"}, {}, ""},
      {{"volume", "list", "--yes=false"}, "vorn volume list", {{"yes", "false"}}, {"yes"}, {}, ""},
      {{"volume", "list", "-y=false"}, "vorn volume list", {{"yes", "false"}}, {"yes"}, {}, ""},
      {{"volume", "list", "--yes=1", "--quiet=T"}, "vorn volume list", {{"yes", "true"}, {"quiet", "true"}}, {"yes", "quiet"}, {}, ""},
      // a bool switch never takes the next word
      {{"volume", "notes", "--yes", "false"}, "vorn volume notes", {{"yes", "true"}}, {"yes"}, {"false"}, ""},
      // "--" ends the flags; "-" is an argument
      {{"volume", "notes", "--", "-o", "--yes"}, "vorn volume notes", {{"output", "table"}}, {}, {"-o", "--yes"}, ""},
      {{"volume", "notes", "-", ""}, "vorn volume notes", {}, {}, {"-", ""}, ""},
      // typed flags of a leaf
      {{"volume", "create", "b", "--size", "1GB", "--store", "42", "-w", "1m30s"}, "vorn volume create",
       {{"size", "1GB"}, {"store", "42"}, {"wait", "1m30s"}, {"encrypt", "true"}}, {"size", "store", "wait"}, {"b"}, ""},
      {{"volume", "create", "b", "--size=1", "--store=0x10", "--store", "-0b101"}, "vorn volume create",
       {{"store", "-5"}}, {"size", "store"}, {"b"}, ""},
      {{"volume", "create", "b", "--size=1", "--store=1_000"}, "vorn volume create", {{"store", "1000"}}, {"size", "store"}, {"b"}, ""},
      {{"volume", "create", "b", "--size=1", "--store=-9223372036854775808"}, "vorn volume create",
       {{"store", "-9223372036854775808"}}, {"size", "store"}, {"b"}, ""},
      {{"volume", "create", "b", "--size=1", "-e=false"}, "vorn volume create", {{"encrypt", "false"}}, {"size", "encrypt"}, {"b"}, ""},
      // a local flag shadows the global one of the same name
      {{"auth", "login", "--profile", "lab"}, "vorn auth login", {{"profile", "lab"}}, {"profile"}, {}, ""},
      // argument counts that fit
      {{"volume", "rename", "a"}, "vorn volume rename", {}, {}, {"a"}, ""},
      {{"volume", "rename", "a", "b"}, "vorn volume rename", {}, {}, {"a", "b"}, ""},
      {{"volume", "status"}, "vorn volume status", {}, {}, {}, ""},
      // hidden commands still run
      {{"docs"}, "vorn docs", {}, {}, {}, ""},

      // unknown commands
      {{"frobnicate"}, "", {}, {}, {}, "unknown command \"frobnicate\" for \"vorn\""},
      {{"-o", "json", "frobnicate"}, "", {}, {}, {}, "unknown command \"frobnicate\" for \"vorn\""},
      {{"volume", "list", "extra"}, "", {}, {}, {}, "unknown command \"extra\" for \"vorn volume list\""},
      {{"version", "x"}, "", {}, {}, {}, "unknown command \"x\" for \"vorn version\""},
      // unknown flags and shorthands
      {{"volume", "list", "--x"}, "", {}, {}, {}, "unknown flag: --x"},
      {{"volume", "list", "--x=1"}, "", {}, {}, {}, "unknown flag: --x"},
      {{"volume", "list", "-x"}, "", {}, {}, {}, "unknown shorthand flag: 'x' in -x"},
      {{"volume", "list", "-qx"}, "", {}, {}, {}, "unknown shorthand flag: 'x' in -x"},
      {{"volume", "list", "-xq"}, "", {}, {}, {}, "unknown shorthand flag: 'x' in -xq"},
      // a global flag that a local one shadows is not reachable there
      {{"auth", "login", "--size", "1"}, "", {}, {}, {}, "unknown flag: --size"},
      // missing values
      {{"volume", "list", "--output"}, "", {}, {}, {}, "flag needs an argument: --output"},
      {{"volume", "list", "-o"}, "", {}, {}, {}, "flag needs an argument: 'o' in -o"},
      {{"volume", "list", "-qo"}, "", {}, {}, {}, "flag needs an argument: 'o' in -o"},
      // bad syntax
      {{"volume", "list", "---output"}, "", {}, {}, {}, "bad flag syntax: ---output"},
      {{"volume", "list", "--=x"}, "", {}, {}, {}, "bad flag syntax: --=x"},
      // argument counts
      {{"volume", "create", "a", "b", "--size", "1"}, "", {}, {}, {}, "accepts 1 arg(s), received 2"},
      {{"volume", "create", "--size", "1"}, "", {}, {}, {}, "accepts 1 arg(s), received 0"},
      {{"volume", "delete"}, "", {}, {}, {}, "requires at least 1 arg(s), only received 0"},
      {{"volume", "status", "a", "b"}, "", {}, {}, {}, "accepts at most 1 arg(s), received 2"},
      {{"volume", "rename"}, "", {}, {}, {}, "accepts between 1 and 2 arg(s), received 0"},
      {{"volume", "rename", "a", "b", "c"}, "", {}, {}, {}, "accepts between 1 and 2 arg(s), received 3"},
      // required flags
      {{"volume", "create", "a"}, "", {}, {}, {}, "required flag(s) \"size\" not set"},
      // values that do not parse
      {{"volume", "create", "a", "--size", "1", "--store", "abc"}, "", {}, {}, {},
       "invalid argument: --store takes a whole number, not \"abc\""},
      {{"volume", "create", "a", "--size", "1", "--store", "99999999999999999999"}, "", {}, {}, {},
       "invalid argument: --store takes a whole number from -9223372036854775808 to 9223372036854775807, not \"99999999999999999999\""},
      {{"volume", "create", "a", "--size", "1", "--store", "1__0"}, "", {}, {}, {}, "invalid argument: --store takes a whole number, not \"1__0\""},
      {{"volume", "create", "a", "--size", "1", "--store", "08"}, "", {}, {}, {}, "invalid argument: --store takes a whole number, not \"08\""},
      {{"volume", "create", "a", "--size", "1", "--store", ""}, "", {}, {}, {}, "invalid argument: --store takes a whole number, not \"\""},
      {{"volume", "create", "a", "--size", "1", "-w", "abc"}, "", {}, {}, {},
       "invalid argument: --wait takes a duration such as 30s, 5m or 1h30m, not \"abc\""},
      {{"volume", "create", "a", "--size", "1", "--wait=5"}, "", {}, {}, {},
       "invalid argument: --wait takes a duration with its unit, such as \"5s\" or \"5m\", not \"5\""},
      {{"volume", "create", "a", "--size", "1", "--wait=1d"}, "", {}, {}, {},
       "invalid argument: --wait takes a duration in h, m, s, ms, us or ns, not \"1d\""},
      {{"volume", "create", "a", "--size", "1", "--wait=3000000h"}, "", {}, {}, {},
       "invalid argument: --wait takes a duration of at most 2562047h47m16.854775807s, not \"3000000h\""},
      {{"volume", "create", "a", "--size", "1", "--store=-99999999999999999999"}, "", {}, {}, {},
       "invalid argument: --store takes a whole number from -9223372036854775808 to 9223372036854775807, not "
       "\"-99999999999999999999\""},
      {{"volume", "list", "--yes=maybe"}, "", {}, {}, {}, "invalid argument: --yes takes true or false, not \"maybe\""},
      // an error of the pre-run hook, after the argument rule
      {{"volume", "list", "-o", "xml"}, "", {}, {}, {}, "unknown output format \"xml\""},
      {{"volume", "list", "-o", "xml", "extra"}, "", {}, {}, {}, "unknown command \"extra\""},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.argv));
    // Flag values, the recorded path and the hooks all live in the Tree, so a new one for each row
    // keeps a row from seeing what an earlier one set.
    Tree t;
    Capture out;
    t.root.setOut(out.file());
    auto st = t.root.execute(tc.argv);
    if (!tc.error.empty()) {
      // A failed ASSERT leaves the whole test, so later rows are not tried. The message names the
      // handler that ran by mistake.
      ASSERT_FALSE(st.has_value()) << "ran " << t.ran;
      // Compares a phrase and not the full text, since an unknown command's error may be followed
      // by a list of suggestions.
      EXPECT_THAT(st.error().text(), HasSubstr(tc.error));
      // An error must come before the handler, not after it: the recorded path has to be empty
      // still.
      EXPECT_EQ(t.ran, "");
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(t.ran, tc.path);
    EXPECT_EQ(t.args, tc.args);
    Command* c = t.root.executedCommand();
    // Guards the pointer before it is used below. EXPECT would record the failure and then go on
    // to dereference null.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->commandPath(), tc.path);
    for (const auto& [name, value] : tc.flags) {
      // Looks the name up from the command that ran, so a local flag is found ahead of a global
      // one it shadows. For "auth login --profile lab" this is the flag of login.
      Flag* f = c->flag(name);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(f->valueString(), value) << name;
    }
    // Compares the whole set, so a flag marked as changed by accident fails the row even when its
    // value was not listed.
    EXPECT_EQ(changedFlags(*c), tc.changed);
    EXPECT_EQ(out.text(), "") << "no help expected";
  }
}

// Follows values into the variables bound to the global flags, then checks which of two flags with
// one name takes a value, depending on where it is typed.
TEST(CommandLine, BoundVariablesTakeDefaultsAndValues) {
  Tree t;
  EXPECT_EQ(t.output, "table");  // bound at definition
  // In "-qo" the q is a switch and o, being last in the group, takes the next word, "json".
  ASSERT_TRUE(t.root.execute({"volume", "list", "-qo", "json", "--profile=lab"}));
  EXPECT_EQ(t.output, "json");
  EXPECT_TRUE(t.quiet);
  EXPECT_FALSE(t.yes);
  EXPECT_EQ(t.profile, "lab");
  // The shadowing local flag takes the value; the global one keeps its default.
  Tree u;
  ASSERT_TRUE(u.root.execute({"auth", "login", "--profile", "lab"}));
  EXPECT_EQ(u.profile, "");
  // Looks at the root's own flag set, because a lookup from login would find the local profile
  // instead.
  EXPECT_FALSE(u.root.persistentFlags().lookup("profile")->changed());
  // Typed before the command's name, the name means the inherited flag; the
  // command's own flags that shadow nothing are still taken there.
  for (const Args& argv : std::vector<Args>{{"--profile", "corp", "auth", "login", "--profile", "lab"},
                                            {"auth", "--profile=corp", "login", "--profile=lab"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    Tree v;
    // Both spellings give profile twice. The one typed before the word login goes to the global
    // flag ("corp") and the one after it to the flag of login ("lab"), so neither overwrites the
    // other.
    ASSERT_TRUE(v.root.execute(argv));
    EXPECT_EQ(v.profile, "corp");
    Command* login = v.root.executedCommand();
    EXPECT_EQ(login->flags().lookup("profile")->valueString(), "lab");
  }
  Tree w;
  ASSERT_TRUE(w.root.execute({"--profile", "corp", "-q", "auth", "login"}));
  EXPECT_EQ(w.profile, "corp");
  EXPECT_TRUE(w.quiet);
  // The single profile came before the command's name, so the local flag must stay untouched
  // although the command that ran has one.
  EXPECT_FALSE(w.root.executedCommand()->flags().lookup("profile")->changed());
  Tree x;
  // size belongs to create, which has not been named yet when the flag is read. The parser still
  // has to know that it takes a value; otherwise "1GB" would be taken for the subcommand's name.
  ASSERT_TRUE(x.root.execute({"volume", "--size", "1GB", "create", "b"}));
  EXPECT_EQ(x.root.executedCommand()->flags().lookup("size")->valueString(), "1GB");
  EXPECT_EQ(x.args, Args{"b"});

  // t still holds the values of the first run. Resetting writes the defaults back through the
  // bound variables and clears the changed marks, so "json" becomes "table" again.
  t.root.resetFlags();
  EXPECT_EQ(t.output, "table");
  EXPECT_FALSE(t.quiet);
  EXPECT_FALSE(t.root.persistentFlags().lookup("output")->changed());
}

// Fixes the order of a run: argument rule, nearest persistent hook, the command's own hook,
// required flags, then the handler. The result of execute is dropped on purpose, since some rows
// end in an error, such as create without its size, and the hooks recorded up to that point are
// what counts.
TEST(CommandLine, HooksRunNearestPersistentThenOwn) {
  struct Want {
    std::vector<std::string> argv;
    std::vector<std::string> hooks;
  };
  const std::vector<Want> cases = {
      {{"volume", "list"}, {"root:list"}},
      {{"auth", "login"}, {"auth:login"}},  // the nearest persistent hook only
      {{"auth", "whoami"}, {"auth:whoami", "pre:whoami"}},
      {{"volume", "create", "a"}, {"root:create"}},  // required flag checked after the hooks
      {{"volume", "create", "a", "b"}, {}},          // argument rule before the hooks
      {{"volume", "--help"}, {}},                    // help runs no hook
      {{"volume"}, {}},                              // nor does a group without a handler
  };
  for (const auto& w : cases) {
    SCOPED_TRACE(::testing::PrintToString(w.argv));
    Tree t;
    // Two of the rows print help; the capture keeps it out of the test's own output.
    Capture out;
    t.root.setOut(out.file());
    (void)t.root.execute(w.argv);
    EXPECT_EQ(t.hooks, w.hooks);
  }
}

// Suggestions come from small typing errors, ignoring case, and from prefixes. "volme" is one
// letter short of "volume". "res" is 11 letters short of "restore-points", too far for a typing
// error, so it is found as a prefix. "doc" is close to "docs" by both measures, but hidden
// commands are not offered.
TEST(CommandLine, SuggestsCloseCommandNames) {
  Tree t;
  struct S {
    std::string typed;
    std::vector<std::string> want;
  };
  for (const auto& s : std::vector<S>{{"volme", {"volume"}},
                                     {"VOLUME", {"volume"}},
                                     {"vers", {"version"}},
                                     {"res", {"restore-points"}},
                                     {"autj", {"auth"}},
                                     {"doc", {}},  // hidden
                                     {"zzzzzz", {}}}) {
    EXPECT_EQ(t.root.suggestionsFor(s.typed), s.want) << s.typed;
  }
  // The error names the first word that matches nothing; "list" after it plays no part. The
  // suggestion block is part of the error text, down to its last newline.
  auto st = t.root.execute({"volme", "list"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unknown command \"volme\" for \"vorn\"\n\nDid you mean this?\n\tvolume\n");
  // With nothing close enough the block is left out entirely, with no empty heading or trailing
  // newline.
  st = t.root.execute({"qqq"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unknown command \"qqq\" for \"vorn\"");
  // Three edits: k to s, e to i, and a g at the end. The last parameter makes the comparison
  // ignore case, so "ABC" and "abd" differ in one letter. Against an empty string the distance is
  // the other's length.
  EXPECT_EQ(levenshtein("kitten", "sitting", false), 3);
  EXPECT_EQ(levenshtein("ABC", "abd", true), 1);
  EXPECT_EQ(levenshtein("", "abc", true), 3);
}

// Compares the whole text, so any change to spacing, order or headings shows up here. The long
// help replaces the short one.
TEST(Help, RootHelpLayout) {
  Tree t;
  // The blank lines at the end are there to be trimmed: the output has a single empty line before
  // "Usage:".
  t.root.longHelp = "Manages volumes.\n\nExit codes: 0 ok.\n\n";
  t.root.example = "  vorn volume list -o json\n  vorn update";
  Capture out;
  t.root.setOut(out.file());
  // No words at all leaves the root as the command. It has no handler, so its help is printed and
  // the call succeeds.
  ASSERT_TRUE(t.root.execute({}));
  // Commands and flags are sorted by name, not kept in the order they were added. The names are
  // padded to the longest, "restore-points" with 14 letters, plus one space. The help command and
  // the -h flag appear although the sample tree does not define them.
  EXPECT_EQ(out.text(),
            "Manages volumes.\n"
            "\n"
            "Exit codes: 0 ok.\n"
            "\n"
            "Usage:\n"
            "  vorn [command]\n"
            "\n"
            "Examples:\n"
            "  vorn volume list -o json\n"
            "  vorn update\n"
            "\n"
            "Available Commands:\n"
            "  auth           Sign in\n"
            "  help           Help about any command\n"
            "  restore-points List restore points\n"
            "  version        Show the version\n"
            "  volume         Create and manage volumes\n"
            "\n"
            "Flags:\n"
            "  -h, --help             help for vorn\n"
            "  -o, --output string    output format: table, json or plain (default \"table\")\n"
            "      --profile string   config profile to use\n"
            "  -q, --quiet            print results only, no notices\n"
            "  -y, --yes              answer yes to every confirmation\n"
            "\n"
            "Use \"vorn [command] --help\" for more information about a command.\n");
  // -h, --help and the help command print the same.
  for (auto argv : std::vector<Args>{{"-h"}, {"--help"}, {"help"}}) {
    // The long help and the example are set on the first tree after it was built, so they have to
    // be copied for the texts to be comparable.
    Tree u;
    u.root.longHelp = t.root.longHelp;
    u.root.example = t.root.example;
    Capture o;
    u.root.setOut(o.file());
    ASSERT_TRUE(u.root.execute(argv));
    EXPECT_EQ(o.text(), out.text()) << argv[0];
  }
}

TEST(Help, GroupAndLeafHelp) {
  Tree t;
  Capture out;
  t.root.setOut(out.file());
  ASSERT_TRUE(t.root.execute({"volume"}));
  // The longest name here has 6 letters, yet the descriptions start 12 columns after the names do:
  // the name column has a minimum width of 11, plus one space. The usage line has no "[flags]", as
  // the group cannot run by itself.
  EXPECT_EQ(out.text(),
            "Create and manage volumes\n"
            "\n"
            "Usage:\n"
            "  vorn volume [command]\n"
            "\n"
            "Aliases:\n"
            "  volume, vol\n"
            "\n"
            "Available Commands:\n"
            "  create      Create a volume\n"
            "  delete      Delete volumes\n"
            "  list        List volumes\n"
            "  notes       Anything goes\n"
            "  rename      Rename\n"
            "  status      Status\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for volume\n"
            "\n"
            "Global Flags:\n"
            "  -o, --output string    output format: table, json or plain (default \"table\")\n"
            "      --profile string   config profile to use\n"
            "  -q, --quiet            print results only, no notices\n"
            "  -y, --yes              answer yes to every confirmation\n"
            "\n"
            "Use \"vorn volume [command] --help\" for more information about a command.\n");

  Tree u;
  Capture o2;
  u.root.setOut(o2.file());
  // The words after help are looked up as a command path. No size and no name are given, so this
  // also shows that help skips the argument rule and the required flag check.
  ASSERT_TRUE(u.root.execute({"help", "volume", "create"}));
  // Value flags show their type ("string", "int", "duration") and switches show none. The local
  // and the global flags are aligned separately, so their descriptions start in different columns.
  EXPECT_EQ(o2.text(),
            "Create a volume\n"
            "\n"
            "Usage:\n"
            "  vorn volume create <name> [flags]\n"
            "\n"
            "Examples:\n"
            "  vorn volume create backups --size 100GB\n"
            "\n"
            "Flags:\n"
            "  -e, --encrypt         encrypt the volume (default true)\n"
            "  -h, --help            help for create\n"
            "      --size string     size, e.g. 100GB\n"
            "      --store int       store id\n"
            "  -w, --wait duration   how long to wait (default 30s)\n"
            "\n"
            "Global Flags:\n"
            "  -o, --output string    output format: table, json or plain (default \"table\")\n"
            "      --profile string   config profile to use\n"
            "  -q, --quiet            print results only, no notices\n"
            "  -y, --yes              answer yes to every confirmation\n");

  // A shadowed global flag is listed once, under the command's own flags.
  Tree v;
  Capture o3;
  v.root.setOut(o3.file());
  // A flag after --help is still parsed, but help takes precedence over running the command.
  ASSERT_TRUE(v.root.execute({"auth", "login", "--help", "--profile", "x"}));
  // With profile gone from the global list, "--output string" is its longest entry, so the column
  // is one narrower than in the other help texts.
  EXPECT_THAT(o3.text(), HasSubstr("Flags:\n"
                                   "  -h, --help             help for login\n"
                                   "      --profile string   profile to save the token in\n"
                                   "      --token string     token\n"
                                   "\n"
                                   "Global Flags:\n"
                                   "  -o, --output string   output format: table, json or plain (default \"table\")\n"
                                   "  -q, --quiet           print results only, no notices\n"
                                   "  -y, --yes             answer yes to every confirmation\n"));
  EXPECT_EQ(v.ran, "");  // help, not the handler
}

TEST(Help, HiddenCommandsAreLeftOut) {
  Tree t;
  // Builds the text without executing anything or needing an output stream.
  std::string help = t.root.helpString();
  EXPECT_THAT(help, ::testing::Not(HasSubstr("docs")));
  // A group whose only child is hidden and which has no handler is left out too.
  Tree u;
  auto g = std::make_unique<Command>();
  g->use = "empty";
  g->shortHelp = "nothing to see";
  auto h = std::make_unique<Command>();
  h->use = "inner";
  h->hidden = true;
  // The inner command could run, so being hidden is the one thing that keeps it, and with it the
  // group, out of the list.
  h->run = [](Command&, const Args&) -> sys::Status { return {}; };
  g->addCommand(std::move(h));
  u.root.addCommand(std::move(g));
  EXPECT_THAT(u.root.helpString(), ::testing::Not(HasSubstr("empty")));
}

TEST(Help, UnknownHelpTopic) {
  Tree t;
  Capture out;
  t.root.setOut(out.file());
  // An unknown topic is not an error: execute succeeds and the message goes to the normal output,
  // followed by the root's usage.
  ASSERT_TRUE(t.root.execute({"help", "nope"}));
  EXPECT_THAT(out.text(), ::testing::StartsWith("Unknown help topic [`nope`]\nUsage:\n  vorn [command]\n"));

  // Backquotes where the words fit between them (any valid UTF-8), quotes otherwise.
  struct C {
    Args topic;
    std::string shown;
  };
  // Words are quoted one by one and joined with a space inside the brackets. A tab may stand
  // between backquotes. A backquote, a newline, a byte that is not UTF-8 and a byte order mark may
  // not, so those words get double quotes and escapes, as with "a\nb", where the newline is
  // printed as a backslash and an n.
  for (const auto& c : std::vector<C>{{{"caf\xC3\xA9", "a\tb"}, "[`caf\xC3\xA9` `a\tb`]"},
                                      {{"a`b"}, "[\"a`b\"]"},
                                      {{"a\nb"}, "[\"a\\nb\"]"},
                                      {{"\xFF"}, "[\"\\xff\"]"},
                                      {{"\xEF\xBB\xBFx"}, "[\"\\ufeffx\"]"}}) {
    Tree u;
    Capture o;
    u.root.setOut(o.file());
    Args argv = {"help"};
    argv.insert(argv.end(), c.topic.begin(), c.topic.end());
    ASSERT_TRUE(u.root.execute(argv));
    EXPECT_THAT(o.text(), ::testing::StartsWith("Unknown help topic " + c.shown + "\n")) << c.shown;
  }
}

// On Linux /dev/full can be opened for writing, but writes to it fail as if the disk were full.
// The stream may hold a short text in its buffer, so execute can report the failure only if the
// text is flushed before it returns.
TEST(Help, WriteErrorIsReturned) {
  Tree t;
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  t.root.setOut(full);
  auto st = t.root.execute({"--help"});
  // The test opened the stream and closes it itself, ahead of the asserts, because a failing
  // ASSERT would return and leave it open.
  std::fclose(full);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("write"));
}

// A tree of groups and leaves, built at once or through factories that note
// each command they build.
struct Spec {
  // A Spec without kids becomes a leaf that can run; one with kids becomes a group without a
  // handler.
  std::string name;
  std::vector<Spec> kids;
};

// With built null the whole tree is made right away. Otherwise just this command is made, its name
// is noted, and its children are registered as factories. A factory calls build again for its
// child, so the tree grows one level at a time.
std::unique_ptr<Command> build(const Spec& s, std::vector<std::string>* built) {
  auto c = std::make_unique<Command>();
  c->use = s.name;
  c->shortHelp = "About " + s.name;
  if (s.kids.empty()) {
    c->run = [](Command&, const Args&) -> sys::Status { return {}; };
    c->flags().addBool("force", "f", false, "do it anyway");
  }
  if (built) built->push_back(s.name);
  // The factory runs after this loop has ended, so it takes its own copy of k. built is copied as
  // a pointer, so the vector must outlive the last factory call.
  for (const Spec& k : s.kids) {
    if (built)
      c->addCommand([k, built] { return build(k, built); });
    else
      c->addCommand(build(k, nullptr));
  }
  return c;
}

// The longest name comes last, so that the padding of a list is wrong if it is
// taken before every child is built.
const Spec kSpec{"vorn",
                 {{"volume", {{"create", {}}, {"list", {}}, {"deleted", {{"purge", {}}, {"restore", {}}}}}},
                  {"auth", {{"login", {}}}},
                  {"restore-points-of-a-volume", {}}}};

// err holds the error's text and is empty when the run succeeded.
struct Ran {
  std::string out, err;
};

// As the program does: a group without a handler of its own shows its help
// (and so needs no look at its children to be listed).
void groupsShowHelp(Command& root) {
  // The callback is also applied to commands that factories build later, so this can be called
  // before any child exists. It leaves existing handlers alone. The root itself is not visited,
  // but it shows its help without a handler anyway.
  root.applyBelow([](Command& c) {
    if (c.hasSubCommands() && !c.run) c.run = [](Command& self, const Args&) { return self.help(); };
  });
}

// The capture lives for this call only, so a later run on the same tree has to set an output of
// its own first.
Ran runOn(Command& root, const Args& argv) {
  Capture out;
  root.setOut(out.file());
  auto st = root.execute(argv);
  return {out.text(), st ? "" : st.error().text()};
}

// Runs the same words on a tree built at once and on one built by factories. The texts must be
// equal, and the list of built names shows how little the second tree had to make.
TEST(Tree, FactoriesBuildOnlyWhatALookupOrHelpNeedsAndPrintTheSame) {
  struct C {
    Args argv;
    std::vector<std::string> built;  // by the factories, in order
  };
  // A lookup runs the factories in the order they were added and stops at the match: "auth login"
  // builds volume on its way to auth, and "volume list" leaves deleted unbuilt. A word that
  // matches no factory, such as "volme" or help itself, builds that whole level. Printing help
  // builds the children it lists but not their children.
  for (const auto& c : std::vector<C>{
           {{"--help"}, {"volume", "auth", "restore-points-of-a-volume"}},
           {{}, {"volume", "auth", "restore-points-of-a-volume"}},
           {{"volume", "--help"}, {"volume", "create", "list", "deleted"}},
           {{"help", "volume"}, {"volume", "auth", "restore-points-of-a-volume", "create", "list", "deleted"}},
           {{"volume", "deleted", "-h"}, {"volume", "create", "list", "deleted", "purge", "restore"}},
           {{"volume", "list", "-f"}, {"volume", "create", "list"}},
           {{"auth", "login"}, {"volume", "auth", "login"}},
           {{"volme"}, {"volume", "auth", "restore-points-of-a-volume"}},
           {{"volume", "list", "--nope"}, {"volume", "create", "list"}},
       }) {
    auto eager = build(kSpec, nullptr);
    std::vector<std::string> built;
    auto lazy = build(kSpec, &built);
    // build notes the root too, although no factory made it. Clearing leaves only the names that
    // the run itself causes to be built.
    built.clear();
    groupsShowHelp(*eager);
    groupsShowHelp(*lazy);
    Ran want = runOn(*eager, c.argv), got = runOn(*lazy, c.argv);
    std::string argv = ::testing::PrintToString(c.argv);
    EXPECT_EQ(got.out, want.out) << argv;
    EXPECT_EQ(got.err, want.err) << argv;
    EXPECT_EQ(built, c.built) << argv;
  }

  // A generator's walk builds the whole tree, and every help reads the same.
  auto eager = build(kSpec, nullptr);
  std::vector<std::string> built;
  auto lazy = build(kSpec, &built);
  groupsShowHelp(*eager);
  groupsShowHelp(*lazy);
  // Walks both trees side by side. It is a std::function because the lambda has to call itself by
  // name. Nothing is executed here, so the help flag that execute would otherwise provide is added
  // by hand on both sides before the texts are compared.
  std::function<void(Command&, Command&)> same = [&](Command& e, Command& l) {
    e.initHelpFlag();
    l.initHelpFlag();
    EXPECT_EQ(l.helpString(), e.helpString()) << e.commandPath();
    auto ek = e.children(), lk = l.children();
    // The sizes must agree before the loop uses one index for both lists. A failure here returns
    // from this call of the lambda only; the walk goes on with the other branches.
    ASSERT_EQ(lk.size(), ek.size()) << e.commandPath();
    for (std::size_t i = 0; i < ek.size(); i++) same(*ek[i], *lk[i]);
  };
  same(*eager, *lazy);
  // Nine commands below the root plus the root itself, as the list was not cleared this time. A
  // command built twice would raise the count.
  EXPECT_EQ(built.size(), 10u);
}

// Covers the three ways a command can meet the callback: built before applyBelow, built by a
// factory afterwards, or added ready-made afterwards.
TEST(Tree, ApplyBelowReachesEveryCommandOnceWhenItIsBuilt) {
  std::vector<std::string> built;
  auto root = build(kSpec, &built);
  root->findChild("auth");  // volume and auth built; their children not yet
  std::map<std::string, int> seen;
  std::map<std::string, bool> grouped;
  // The tree keeps this callback and calls it again whenever a command is built, so seen and
  // grouped must stay alive for as long as the tree is used here.
  root->applyBelow([&](Command& c) {
    seen[c.commandPath()]++;
    grouped[c.commandPath()] = c.hasSubCommands();  // the command's own children are registered
  });
  // The two commands built so far are visited at once. The root is not visited, and applyBelow
  // builds nothing to find more.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"vorn auth", 1}, {"vorn volume", 1}}));

  // Builds create, list and deleted below volume, then purge and restore below deleted. volume was
  // already built and must not be counted a second time.
  root->findChild("volume")->findChild("deleted")->findChild("restore");
  auto extra = std::make_unique<Command>();
  extra->use = "extra";
  // A ready-made command gets the callback as it is added. The restore-points factory registered
  // before it stays unrun, so that name is missing from the wanted map.
  root->addCommand(std::move(extra));
  std::map<std::string, int> want = {{"vorn auth", 1},           {"vorn volume", 1},
                                     {"vorn volume create", 1},  {"vorn volume list", 1},
                                     {"vorn volume deleted", 1}, {"vorn volume deleted purge", 1},
                                     {"vorn volume deleted restore", 1}, {"vorn extra", 1}};
  EXPECT_EQ(seen, want);
  // True only if the factory had registered the children of deleted before the callback saw it.
  // groupsShowHelp relies on that order to tell groups from leaves.
  EXPECT_TRUE(grouped["vorn volume deleted"]);
  EXPECT_FALSE(grouped["vorn volume deleted purge"]);
  // Empties the counts so that the next comparison shows just what the failed lookup builds.
  seen.clear();
  EXPECT_FALSE(root->findChild("nope"));  // builds the rest, once each
  EXPECT_EQ(root->children().size(), 4u);
  EXPECT_EQ(seen, (std::map<std::string, int>{{"vorn restore-points-of-a-volume", 1}}));
  // login sits two levels below the root where the callback was set, so this shows that the
  // callback is passed down to the children of commands built earlier.
  root->findChild("auth")->children();
  EXPECT_EQ(seen.count("vorn auth login"), 1u);
}

// The number is taken as a code point, not as a raw byte. 0xe9 is a printable letter and comes out
// as its two UTF-8 bytes, while 0x85 is a control character and is escaped with four hex digits.
// Low control characters without a short escape get the two-digit form.
TEST(Flags, QuoteChar) {
  EXPECT_EQ(quoteChar('x'), "'x'");
  EXPECT_EQ(quoteChar('\''), "'\\''");
  EXPECT_EQ(quoteChar('\\'), "'\\\\'");
  EXPECT_EQ(quoteChar('\n'), "'\\n'");
  EXPECT_EQ(quoteChar(0x01), "'\\x01'");
  EXPECT_EQ(quoteChar(0xe9), "'\xc3\xa9'");
  EXPECT_EQ(quoteChar(0x85), "'\\u0085'");
}

// The second line of a description is indented to the column where the first one starts: 6 spaces,
// 11 for "--long-name", 7 for " string" and 3 more make 27. The flags come out sorted by name, and
// a missing shorthand leaves its place blank.
TEST(Flags, MultiLineUsageLinesUp) {
  Command c;
  c.use = "x";
  c.flags().addString("long-name", "", "", "first line\nsecond line");
  c.flags().addBool("b", "", false, "switch");
  EXPECT_EQ(c.localFlagsView().usages(),
            "      --b                  switch\n"
            "      --long-name string   first line\n"
            "                           second line\n");
}

}  // namespace
}  // namespace vorn::command
