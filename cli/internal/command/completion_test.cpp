/*
 * Checks the completion scripts and the generated documentation on one small command tree that
 * each test builds afresh. The PowerShell script is compared in full with a stored file; the
 * others are searched for texts that must or must not occur. The man page test sets a long help
 * text that runs through the escaping and paragraph rules.
 */
#include "cli/internal/command/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/command/docs.hpp"
#include "cli/internal/sys/file.hpp"

namespace vorn::command {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tree: global flags, a group with an alias, a leaf with valid
// arguments and a local flag, a hidden command, and texts with quotes.
struct Tree {
  Command root;
  std::string output;
  bool quiet = false;

  // The parent takes over the new command; the reference returned lets the constructor adjust it
  // afterwards. Each command starts with a handler that does nothing.
  Command& add(Command& parent, std::string use, std::string shortHelp) {
    auto c = std::make_unique<Command>();
    c->use = std::move(use);
    c->shortHelp = std::move(shortHelp);
    c->run = [](Command&, const Args&) -> sys::Status { return {}; };
    return parent.addCommand(std::move(c));
  }

  Tree() {
    root.use = "vorn";
    root.shortHelp = "Vorn: backup";
    // The address of a member is handed over, so a Tree has to stay where it was built.
    root.persistentFlags().addString("output", "o", "table", "output format: table, json or plain", &output);
    root.persistentFlags().addBool("quiet", "q", false, "print results only, no notices", &quiet);
    auto& vol = add(root, "volume", "Manage volumes (it's \"yours\")");
    // Clearing the handler makes this a pure group, there only for its subcommands.
    vol.run = nullptr;
    vol.aliases = {"vol"};
    auto& list = add(vol, "list", "List volumes");
    list.flags().addString("sort", "", "name", "sort by: name or size");
    add(vol, "show <volume>", "Show one volume ‘with’ quotes");
    auto& shell = add(root, "completion <shell>", "Print a shell completion script");
    shell.validArgs = {"bash", "zsh"};
    // "Hidden" doubles as the marker that a test searches for, so no other text in the tree may
    // contain it.
    add(root, "docs", "Hidden").hidden = true;
    // Without this call, the check that the help command is left out would prove nothing.
    root.initHelpCommand();
  }
};

TEST(Completion, PowerShellScriptMatchesGolden) {
  Tree t;
  std::string got = powershellCompletion(t.root);
  std::string path = std::string(VORN_SOURCE_DIR) + "/cli/internal/command/testdata/completion.ps1";
  // Any value counts, even an empty one. The file is rewritten before it is read back, so an
  // update run compares the script with itself.
  if (std::getenv("VORN_UPDATE_GOLDEN")) {
    ASSERT_TRUE(sys::writeFileAtomic(path, got, 0644));
  }
  auto want = sys::readFile(path);
  ASSERT_TRUE(want) << want.error().text();
  EXPECT_EQ(got, *want);
}

TEST(Completion, ScriptsLeaveOutHiddenAndHelpCommandsAndQuoteTexts) {
  Tree t;
  // All four scripts come from the same tree, so this also relies on initHelpFlag() bearing
  // repeated calls on a command.
  for (auto script : {bashCompletion(t.root), zshCompletion(t.root), fishCompletion(t.root),
                      powershellCompletion(t.root)}) {
    EXPECT_THAT(script, Not(HasSubstr("Hidden")));
    EXPECT_THAT(script, Not(HasSubstr("Help about any command")));
    // This flag belongs to "vorn volume list" alone, so finding it shows that the walk reaches the
    // second level.
    EXPECT_THAT(script, HasSubstr("--sort"));
  }
  EXPECT_THAT(bashCompletion(t.root), HasSubstr(R"('Manage volumes (it'\''s "yours")')"));
  EXPECT_THAT(fishCompletion(t.root), HasSubstr(R"('Manage volumes (it\'s "yours")')"));
  EXPECT_THAT(powershellCompletion(t.root), HasSubstr("'Show one volume ‘‘with’’ quotes'"));
}

TEST(Docs, ManPageEscapesRoffAndListsFlags) {
  Tree t;
  Command& list = *t.root.findChild("volume")->findChild("list");
  // The blank line gives .PP, the indented line loses its two blanks, and the line after it gets
  // .br because its predecessor was indented.
  list.longHelp = ".starts with a dot\n\n  indented line \\ backslash\n'quote first";
  // A given date keeps the page independent of the clock and the environment.
  std::string page = manPage(list, {"VORN", "1", "2026-01-02", "Vorn 1.0", "Vorn CLI"});
  EXPECT_THAT(page, ::testing::StartsWith(".TH \"VORN\" \"1\" \"2026-01-02\" \"Vorn 1.0\" \"Vorn CLI\"\n"
                                          ".SH NAME\nvorn\\-volume\\-list \\- List volumes\n"));
  EXPECT_THAT(page, HasSubstr("\n\\&.starts with a dot\n.PP\nindented line \\e backslash\n.br\n\\&'quote first\n"));
  EXPECT_THAT(page, HasSubstr("\\fB\\-\\-sort\\fP=\"name\"\nsort by: name or size\n"));
  EXPECT_THAT(page, HasSubstr(".SH OPTIONS INHERITED FROM PARENT COMMANDS\n"));
  EXPECT_THAT(page, HasSubstr(".SH SEE ALSO\n.BR vorn\\-volume (1)\n"));
  EXPECT_EQ(manFileName(list, "1"), "vorn-volume-list.1");
  EXPECT_EQ(markdownFileName(list), "vorn_volume_list.md");
}

}  // namespace
}  // namespace vorn::command
