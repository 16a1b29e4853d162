// vorn completion and vorn docs end to end: each script loaded by its own
// shell and asked to complete, manual pages checked by mandoc.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/shell_e2e/harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vorn::shelltest {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

// Looks in two fixed folders and not along PATH, because the tests start these programs by
// absolute path. A program installed elsewhere makes its test skip.
bool have(const std::string& program) { return exists("/usr/bin/" + program) || exists("/bin/" + program); }

// Splits at newlines. A final newline adds no extra element, and text after the last newline still
// counts: "a\n\nb" gives "a", "" and "b". An empty string gives no lines, but a lone "\n" gives
// one empty line, which the bash checks depend on.
std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    // For a last line without a newline, the end stands in for it; start then moves past the size
    // and the loop stops.
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Each test saves the script that vorn prints for one shell, then starts that shell without its
// startup files, loads the script and asks for completions. What the shell answers is compared, so
// a script that merely looks right does not pass.
class Completion : public VornTest {
 protected:
  // EXPECT is used because ASSERT works only in functions that return void. After a failure the
  // path is still returned and the test goes on, already marked as failed.
  std::string script(const std::string& shell) {
    auto r = vorn({"completion", shell});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string path = dir / ("vorn." + shell);
    writeFile(path, r.out);
    return path;
  }

  // Both variables point at the temporary folder, which keeps the tester's own shell settings and
  // files out of the run.
  testsupport::Proc sh(const std::vector<std::string>& argv) {
    return testsupport::run(argv, {.env = {"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.path()}});
  }

  // What bash offers for the words typed so far (the last one is the word
  // being completed), with bash-completion loaded as a user's shell has it.
  std::vector<std::string> bash(const std::string& file, const std::vector<std::string>& words) {
    // The words are needed twice: quoted one by one for COMP_WORDS, so that an empty word survives
    // as an element, and joined for COMP_LINE. {"vorn", "volume", ""} gives 'vorn' 'volume' '' and
    // the line "vorn volume " with its trailing space. A word must not contain a single quote.
    std::string quoted, line;
    for (const auto& w : words) {
      quoted += " '" + w + "'";
      line += (line.empty() ? "" : " ") + w;
    }
    // Sets the variables bash fills in before it calls a completion function, then calls _vorn
    // directly. COMP_CWORD is the index of the last word, so the list must not be empty. COMP_TYPE
    // 9 is the code of the Tab key, for ordinary completion.
    std::string prog =
        "[ -r /usr/share/bash-completion/bash_completion ] && . /usr/share/bash-completion/bash_completion\n"
        ". '" + file + "'\n"
        "COMP_WORDS=(" + quoted + ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
        "\nCOMP_LINE='" + line + "'\nCOMP_POINT=${#COMP_LINE}\nCOMP_TYPE=9\n"
        "_vorn vorn\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    auto r = sh({"/bin/bash", "--norc", "--noprofile", "-c", prog});
    EXPECT_EQ(r.code, 0) << r.err;
    // A script can print warnings and still exit with 0; in a user's terminal they would land in
    // the middle of the prompt.
    EXPECT_EQ(r.err, "");
    return linesOf(r.out);
  }

  // complete -C makes fish print what it would offer for the line, one candidate per line with a
  // tab before its description.
  std::vector<std::string> fish(const std::string& file, const std::string& line) {
    auto r = sh({"/usr/bin/fish", "--no-config", "-c", "source '" + file + "'; complete -C '" + line + "'"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return linesOf(r.out);
  }
};

TEST_F(Completion, BashCompletesCommandsAliasesFlagsAndArguments) {
  if (!have("bash")) GTEST_SKIP() << "no bash";
  std::string f = script("bash");
  EXPECT_THAT(bash(f, {"vorn", "vol"}), ::testing::ElementsAre("volume"));
  EXPECT_THAT(bash(f, {"vorn", "vol", "li"}), ::testing::ElementsAre("list"));  // an alias walks too
  EXPECT_THAT(bash(f, {"vorn", "volume", ""}), AllOf(Contains("list"), Contains("create"), Not(Contains("help"))));
  // The value of -o has to be skipped together with the flag; otherwise "json" would be taken for
  // a command and nothing would match "conf".
  EXPECT_THAT(bash(f, {"vorn", "-o", "json", "conf"}), ::testing::ElementsAre("config"));
  EXPECT_THAT(bash(f, {"vorn", "volume", "list", "--ou"}), ::testing::ElementsAre("--output"));
  EXPECT_THAT(bash(f, {"vorn", "batch", "--c"}), ::testing::ElementsAre("--ca-cert", "--continue"));
  EXPECT_THAT(bash(f, {"vorn", "completion", ""}), ::testing::ElementsAre("bash", "zsh", "fish", "powershell"));
  // With no candidates printf still prints one newline, so "nothing offered" arrives as a single
  // empty line and not as an empty list.
  EXPECT_THAT(bash(f, {"vorn", "do"}), ::testing::ElementsAre(""));  // docs is hidden
  EXPECT_THAT(readFile(f), Not(HasSubstr("'docs'")));
}

TEST_F(Completion, FishCompletesWithDescriptions) {
  if (!have("fish")) GTEST_SKIP() << "no fish";
  std::string f = script("fish");
  auto got = fish(f, "vorn vol");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::StartsWith("volume\t"));
  EXPECT_THAT(fish(f, "vorn volume li"), ::testing::ElementsAre(::testing::StartsWith("list\t")));
  EXPECT_THAT(fish(f, "vorn config "), Contains(::testing::StartsWith("profiles\tList profiles")));
  EXPECT_THAT(fish(f, "vorn --profile x completion z"), ::testing::ElementsAre("zsh"));
  EXPECT_THAT(fish(f, "vorn config show --pro"),
              ::testing::ElementsAre("--profile\tconfig profile to use (see: vorn config)"));
}

TEST_F(Completion, ZshLoadsWithCompinit) {
  if (!have("zsh")) GTEST_SKIP() << "no zsh";
  std::string f = script("zsh");
  // compinit goes by file names that start with an underscore, so the script is copied into a
  // folder of its own as _vorn.
  std::string fpathDir = dir / "zfunc";
  std::filesystem::create_directory(fpathDir);
  std::filesystem::copy_file(f, fpathDir + "/_vorn");
  // Found through $fpath by compinit, as an installed _vorn is.
  auto r = sh({"/usr/bin/zsh", "-f", "-c",
               "fpath=('" + fpathDir + "' $fpath); autoload -Uz compinit; compinit -u -d '" + (dir / "zcompdump") +
                   "'; print -r -- $_comps[vorn]"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // _comps maps a command to its completion function, so this shows that compinit registered the
  // script for vorn.
  EXPECT_EQ(r.out, "_vorn\n");
  // Loaded at once with source, as `source <(vorn completion zsh)` does; the
  // walking helpers answer in zsh's own syntax.
  r = sh({"/usr/bin/zsh", "-f", "-c",
          "autoload -Uz compinit; compinit -u -d '" + (dir / "zcompdump") + "'; source '" + f +
              "'; print -r -- $_comps[vorn]; __vorn_child vorn vol && print -r -- $REPLY;"
              " local -a __vorn_w __vorn_f __vorn_v; __vorn_node 'vorn completion'; print -r -- $__vorn_w;"
              " __vorn_node 'vorn volume list'; print -r -- ${(M)__vorn_f:#--output*}"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // One line for each print, in order: the registered function, "vol" resolved to volume, the
  // words offered after completion, and the flags of volume list cut down to those that start with
  // --output.
  EXPECT_EQ(r.out, "_vorn\nvolume\nbash zsh fish powershell\n--output:output format: table, json or plain\n");
}

TEST_F(Completion, ArgumentRules) {
  // Too few and too many arguments must both give the same usage line.
  for (auto args : {std::vector<std::string>{"completion"}, {"completion", "bash", "zsh"}}) {
    auto r = vorn(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "vorn: vorn completion <bash|zsh|fish|powershell> — e.g. vorn completion zsh\n");
  }
  auto r = vorn({"completion", "tcsh"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: unknown shell \"tcsh\" (bash, zsh, fish, powershell)\n");
  // The script does not depend on -o.
  EXPECT_EQ(vorn({"completion", "zsh", "-o", "json"}).out, vorn({"completion", "zsh"}).out);
  // The PowerShell script is checked only by its text; no PowerShell is started.
  EXPECT_THAT(vorn({"completion", "powershell"}).out, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'vorn'"));
  EXPECT_THAT(vorn({"--help"}).out, Not(HasSubstr("docs")));
}

// Adds nothing to VornTest; it gives these tests a suite name of their own.
class Docs : public VornTest {};

TEST_F(Docs, ManPagesPassMandocLint) {
  // The folder is not created here: the command has to make it, and its mode is checked below.
  std::string out = dir / "man";
  auto r = vorn({"docs", "--dir", out});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(exists(out + "/vorn.1"));
  ASSERT_TRUE(exists(out + "/vorn-volume-list.1"));
  EXPECT_TRUE(exists(out + "/vorn-config-set.1"));
  // Hidden and built-in commands get no page.
  EXPECT_FALSE(exists(out + "/vorn-docs.1"));
  EXPECT_FALSE(exists(out + "/vorn-help.1"));
  // Only the two ends of the title line are pinned, here and in the next check. What stands
  // between them is left open.
  EXPECT_THAT(readFile(out + "/vorn.1"), ::testing::StartsWith(".TH \"VORN\" \"1\" \""));
  EXPECT_THAT(linesOf(readFile(out + "/vorn.1"))[0], ::testing::EndsWith("\" \"Vorn 1.0.59\" \"Vorn CLI\""));
  EXPECT_EQ(testsupport::modeOf(out), 0755u);

  // This comes after the checks on the files, so those still count on a machine without mandoc.
  if (!have("mandoc")) GTEST_SKIP() << "no mandoc";
  std::vector<std::string> argv = {"/usr/bin/mandoc", "-Tlint", "-Wstyle"};
  // All pages go to one mandoc run. -Wstyle makes it report even style remarks, and the output
  // must be empty.
  for (const auto& e : std::filesystem::directory_iterator(out)) argv.push_back(e.path());
  auto lint = testsupport::run(argv);
  EXPECT_EQ(lint.code, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "");
  // And it renders: the name line and an option.
  auto page = testsupport::run({"/usr/bin/mandoc", "-Tutf8", out + "/vorn-volume-list.1"});
  std::string plain;  // without the overstrikes of bold text
  // Bold text arrives as a letter, a backspace and the letter again. The backspace removes the
  // first copy, so "N\bN" becomes "N" and plain searches work.
  for (char ch : page.out) {
    if (ch == '\b' && !plain.empty())
      plain.pop_back();
    else
      plain += ch;
  }
  EXPECT_THAT(plain, HasSubstr("vorn-volume-list - "));
  EXPECT_THAT(plain, HasSubstr("-o, --output=\"table\""));
}

TEST_F(Docs, MarkdownAndRefusedFormats) {
  std::string out = dir / "md";
  auto r = vorn({"docs", "--format", "markdown", "--dir", out});
  ASSERT_EQ(r.code, 0) << r.err;
  // Markdown file names join the command's words with underscores, where manual pages use hyphens.
  // The links between pages rely on the same names.
  std::string page = readFile(out + "/vorn_config_set.md");
  EXPECT_THAT(page, ::testing::StartsWith("## vorn config set\n"));
  EXPECT_THAT(page, HasSubstr("[vorn config](vorn_config.md)"));
  EXPECT_FALSE(exists(out + "/vorn_docs.md"));

  // An unknown format fails after making the folder: the default docs-out in
  // the working folder.
  auto cd = testsupport::run({"/bin/sh", "-c", "cd '" + dir.path() + "' && exec \"$0\" docs --format html", VORN_BIN});
  // VORN_BIN was passed as $0 and exec replaces the shell with it, so this exit code and the error
  // text are vorn's own.
  EXPECT_EQ(cd.code, 2);
  EXPECT_EQ(cd.err, "vorn: --format must be man or markdown\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "docs-out"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "docs-out"));
}

}  // namespace
}  // namespace vorn::shelltest
