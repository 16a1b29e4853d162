// vorn update, version and uninstall on a copy of the built vorn in a
// temporary folder, against a loopback release server.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vorn.hpp"
#include "tests/update_e2e/release.hpp"
#include "tests/update_e2e/release_server.hpp"

namespace vorn::updatetest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::exists;
using testsupport::Proc;
using testsupport::readFile;
using testsupport::writeFile;

// Gives each test a world of its own in one temporary folder: a signed release tree in srv, a
// loopback server over it, a home, a copy of the built vorn in bin and a profile in cfg that
// points the copy at that server. Tests publish a release, run the copy as a child process and
// then judge it by exit code, output and the files left on disk.
class Install : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last: the server and the release go before the folder they
  // work in.
  testsupport::TempDir dir{"vorn-install"};
  // Optional because both are built in SetUp, after the minisign check; a skipped test leaves them
  // empty, and its body does not run.
  std::optional<testsupport::Release> release;
  std::optional<testsupport::ReleaseServer> server;
  std::string home, exe;

  void SetUp() override {
    if (!exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
    fs::create_directories(dir / "srv");
    release.emplace(dir / "srv");
    server.emplace(dir / "srv");
    home = dir / "home";
    fs::create_directories(home);
    exe = installAt(dir / "bin");
    fs::create_directories(dir / "cfg");
    // The profile needs the server's URL and the release's public key, so it is written after both
    // exist. Nothing is expected to answer on port 1, which keeps the control plane down for every
    // test.
    writeFile(dir / "cfg/config",
              nlohmann::json{{"api_base", "http://127.0.0.1:1"},
                             {"download_base", server->url() + "/dl"},
                             {"update_pubkey", release->publicKeyFile()}}
                  .dump(),
              0600);
  }

  // A copy of the built vorn in `folder`.
  std::string installAt(const std::string& folder) {
    fs::create_directories(folder);
    std::string to = folder + "/vorn";
    fs::copy_file(VORN_BIN, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
  }

  // The child gets the test's home and config folder. PATH starts with bin, so the installed copy
  // is the first vorn found on it.
  std::vector<std::string> env() const {
    return testsupport::vornEnvironment({"HOME=" + home, "VORN_CONFIG_DIR=" + (dir / "cfg"),
                                         "PATH=" + (dir / "bin") + ":/usr/bin:/bin", "VORN_API_TIMEOUT=5s"});
  }
  // Runs a program with the fixture's environment. The words of prefix go in front of the program,
  // so a shell wrapper can set something up and then exec it as "$@".
  Proc run(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard input a pipe: not a terminal, so a confirmation needs --yes.
    return testsupport::run(argv, {.env = env(), .in = testsupport::Stdin::Pipe, .timeout = std::chrono::seconds(120)});
  }
  Proc vorn(const std::vector<std::string>& args) { return run(exe, args); }
  // Makes a release whose program is the stub for that version, then writes the index that names
  // it. A test that edits index() afterwards has to call writeIndex again, or the server keeps
  // serving the earlier index.
  void publish(const std::string& version) {
    release->publish(version, testsupport::stubProgram(version));
    release->writeIndex(server->url());
  }
};

// Takes one update from check to finish. The home has an old zsh completion and two zsh caches but
// no .zshrc, and a second vorn lies outside the install, so each follow-up step and note of the
// update has something to act on.
TEST_F(Install, UpdateReplacesTheProgramAndRefreshesCompletion) {
  publish("9.9.9");
  fs::create_directories(home + "/.zsh/completions");
  writeFile(home + "/.zsh/completions/_vorn", "old completion");
  writeFile(home + "/.zcompdump", "cache");
  writeFile(home + "/.zcompdump-host-5.9", "cache");
  fs::create_directories(dir / "elsewhere");
  installAt(dir / "elsewhere");

  Proc check = vorn({"update", "--check", "-q"});
  EXPECT_EQ(check.code, 0) << check.err;
  // With -q the answer is still printed, since it is the result of the command and not progress.
  EXPECT_EQ(check.out, "vorn 9.9.9 is available (you have 1.0.59); run `vorn update`\n");
  check = vorn({"update", "--check", "-o", "json"});
  auto j = nlohmann::json::parse(check.out);
  // Pins the number of fields, so that one added or dropped shows up here.
  EXPECT_EQ(j.size(), 7u);
  EXPECT_EQ(j["update_available"], true);
  EXPECT_EQ(j["path"], exe);
  EXPECT_EQ(j["notes_url"], "https://example.com/notes/9.9.9");
  // Checking must not install: the file is still the real ELF binary, not the stub script. The
  // literal is in two parts because a hex escape takes every hex digit after it, and the E would
  // be read as part of it.
  EXPECT_EQ(readFile(exe).substr(0, 4), "\x7f" "ELF");

  // The list now holds two PATH entries. The note about the elsewhere copy, expected below, can
  // appear only if the later entry counts, as the one from env() does not name that folder.
  auto r = testsupport::run({exe, "update"}, {.env = [&] {
                                                auto e = env();
                                                e.push_back("PATH=" + (dir / "bin") + ":" + (dir / "elsewhere") +
                                                            ":/usr/bin:/bin");
                                                return e;
                                              }()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(exe), testsupport::stubProgram("9.9.9"));
  EXPECT_EQ(testsupport::modeOf(exe), 0755u);
  EXPECT_THAT(r.out, HasSubstr("replacing " + exe + "\n"));
  EXPECT_THAT(r.out, HasSubstr("downloading vorn 9.9.9 for darwin-arm64 …\n"));
  EXPECT_THAT(r.out, HasSubstr("note: another vorn at " + (dir / "elsewhere/vorn") + " is not updated by this"));
  EXPECT_THAT(r.out, HasSubstr("updated 1.0.59 → vorn 9.9.9 (" + exe + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("refreshed completion: " + home + "/.zsh/completions/_vorn (open a new terminal"));
  EXPECT_THAT(r.out, HasSubstr("note: zsh completion is installed but ~/.zshrc does not load it"));
  // The text carries 9.9.9, so the completion comes from the newly installed program and not from
  // the old one that ran the update.
  EXPECT_EQ(readFile(home + "/.zsh/completions/_vorn"), "# stub completion for zsh from 9.9.9\n");
  // zsh keeps what it knows of completions in these dump files. Both the plain name and the one
  // with host and version have to go, or a new shell could go on using the old completion.
  EXPECT_FALSE(exists(home + "/.zcompdump"));
  EXPECT_FALSE(exists(home + "/.zcompdump-host-5.9"));
  EXPECT_FALSE(exists(home + "/.config/fish/completions/vorn.fish"));  // never created
  EXPECT_TRUE(exists(dir / "elsewhere/vorn"));
  EXPECT_THAT(readFile(dir / "elsewhere/vorn").substr(0, 4), "\x7f" "ELF");
}

TEST_F(Install, UpdateJSONQuietAndAlreadyNewest) {
  // The same version as the built vorn, so there is nothing to install.
  publish("1.0.59");
  Proc r = vorn({"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "already the newest release (1.0.59)\n");
  r = vorn({"update", "-o", "json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["updated"], false);
  r = vorn({"update", "--check"});
  EXPECT_EQ(r.out, "vorn 1.0.59 is the newest release\n");

  publish("9.9.9");
  r = vorn({"update", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // parse throws on any text around the object, so this also shows that progress lines stay out of
  // standard output in JSON mode.
  auto j = nlohmann::json::parse(r.out);  // only the object
  EXPECT_EQ(j["updated"], true);
  // Null because this home has no completion file to refresh.
  EXPECT_TRUE(j["completions_refreshed"].is_null());
  EXPECT_EQ(readFile(exe), testsupport::stubProgram("9.9.9"));
}

// 1.0.58 is below the built 1.0.59: a plain update reports success and installs nothing, while
// --force goes back to the older release.
TEST_F(Install, AnOlderReleaseNeedsForce) {
  publish("1.0.58");
  Proc r = vorn({"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "already the newest release (1.0.59)\n");
  std::string before = readFile(exe);
  r = vorn({"update", "--force", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(exe), testsupport::stubProgram("1.0.58"));
}

// Only what the index asks for is installed: the index is not signed, the
// release is.
TEST_F(Install, AReleaseServedUnderAnotherVersionIsRefused) {
  // A genuinely signed 1.0.1 under an index that claims 99.0.0.
  release->publish("1.0.1", testsupport::stubProgram("1.0.1"));
  // Only the index is changed. The archive, its checksum and its signature still belong to 1.0.1,
  // so those checks pass and the version the program itself reports is what gives the mismatch
  // away.
  release->index()["version"] = "99.0.0";
  release->writeIndex(server->url());
  const std::string before = readFile(exe);
  // --force allows an older release or a managed install, but it does not lift this check, so both
  // forms must fail alike.
  for (std::vector<std::string> args : {std::vector<std::string>{"update"}, {"update", "--force"}}) {
    Proc r = vorn(args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, "vorn: the downloaded vorn is version \"1.0.1\", not \"99.0.0\" as the release index says; "
                     "not installing it\n");
    EXPECT_THAT(r.out, Not(HasSubstr("updated")));
    EXPECT_EQ(readFile(exe), before);
    // One entry means that only vorn is left in the folder: the refused download was cleaned up.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()), 1);
  }
}

TEST_F(Install, UpdatesAtTheSameTimeEachInstallAWholeProgram) {
  // As large as a real build, so that the runs overlap.
  const std::string program = testsupport::stubProgram("9.9.9", 8 << 20);
  // Published directly and not through publish(), whose stub is small: 8 << 20 asks for 8,388,608
  // bytes.
  release->publish("9.9.9", program);
  release->writeIndex(server->url());
  // Four background subshells update the same file, and wait holds the script until all are done.
  // Errors are merged into standard output and each run adds its "exit N" line, so the loop below
  // can read everything from one stream.
  Proc r = testsupport::run(
      {"/bin/sh", "-c", "for i in 1 2 3 4; do (\"$0\" update -q 2>&1; echo \"exit $?\") & done; wait", exe},
      {.env = env(), .timeout = std::chrono::seconds(120)});
  // Each run installs the whole program, or stops at the writability probe
  // (one probe file at a time), before anything is downloaded.
  const std::string probed = "vorn: cannot replace " + exe + ": open " + (dir / "bin/.vorn.probe") + ": File exists";
  int installed = 0, runs = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("exit ")) {
      runs++;
      // Adds 1 for a run that succeeded and 0 for one that did not.
      installed += line == "exit 0";
    } else {
      EXPECT_EQ(line, probed);
    }
  }
  EXPECT_EQ(runs, 4) << r.out;
  // How many runs succeed depends on timing, so only the lower bound is fixed. Any other run must
  // have failed with exactly the probe message.
  EXPECT_GE(installed, 1) << r.out;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two programs of several
  // megabytes.
  EXPECT_TRUE(readFile(exe) == program);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "bin")) names.push_back(e.path().filename());
  // Neither the probe file nor a temporary copy may remain once the runs are over.
  EXPECT_EQ(names, std::vector<std::string>{"vorn"});
}

TEST_F(Install, ManagedInstallsAreLeftToTheirTool) {
  // The same binary as elsewhere; only the Cellar folder in its path makes it count as a homebrew
  // install.
  std::string brew = installAt(dir / "opt/homebrew/Cellar/vorn/1.0.59/bin");
  publish("9.9.9");
  // Forgets earlier requests, so the empty list below proves that the refusal comes before even
  // the index is fetched.
  server->clear();
  Proc r = run(brew, {"update"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err,
            "vorn: this vorn was installed with homebrew; update it with:\n  brew update && brew upgrade vorn\n"
            "(or `vorn update --force` to replace the binary anyway)\n");
  EXPECT_TRUE(server->requests().empty());
  // Only replacing the file is refused. A check still asks the server and names homebrew's command
  // in place of vorn update.
  r = run(brew, {"update", "--check"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "vorn 9.9.9 is available (you have 1.0.59); update with: brew update && brew upgrade vorn\n");

  r = run(brew, {"uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "vorn was installed with homebrew. Remove it with:\n  brew uninstall vorn\nYour config (" +
                       (dir / "cfg/config") + ") is kept; add --purge to remove it too.\n");
  r = run(brew, {"uninstall", "--purge", "--dry-run"});
  EXPECT_THAT(r.out, HasSubstr("would remove " + (dir / "cfg/config") + "\n"));
  EXPECT_TRUE(exists(dir / "cfg/config"));
  // For a managed install --purge removes just the config, here without --yes, and leaves the
  // program to homebrew. From here on the test has no profile; the refusal for the app below needs
  // none.
  r = run(brew, {"uninstall", "--purge"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(exists(dir / "cfg/config"));
  EXPECT_TRUE(exists(brew));

  // A path inside an app bundle is the second kind of managed install, with its own advice but the
  // same exit code 5.
  std::string app = installAt(dir / "Applications/Vornvale.app/Contents/Resources");
  r = run(app, {"update"});
  EXPECT_EQ(r.code, 5);
  EXPECT_THAT(r.err, HasSubstr("install the latest Vornvale app (it carries this command): "
                               "https://vornvale.io/dl/desktop/macos/latest/Vornvale-arm64.pkg"));

  r = run(brew, {"update", "--force", "-q"});
  EXPECT_EQ(r.code, 1);  // the profile with the key went with --purge: the hosted server is not reachable here
}

TEST_F(Install, VersionRowsAndCheckWithEverythingDown) {
  Proc r = vorn({"version"});
  EXPECT_EQ(r.out, "vorn 1.0.59 (aecd516, darwin-arm64, built unknown)\n");
  r = vorn({"version", "-o", "plain"});
  EXPECT_EQ(r.out, "vorn\t1.0.59\ncommit\taecd516\nbuilt\tunknown\nplatform\tdarwin-arm64\npath\t" + exe +
                       "\ninstalled via\tstandalone\n");
  r = vorn({"version", "-o", "json"});
  EXPECT_EQ(nlohmann::json::parse(r.out).size(), 6u);

  // Started through a link: the target is reported; another copy on PATH is listed.
  fs::create_symlink(exe, dir / "link");
  installAt(dir / "other");
  auto e = env();
  // Puts the other copy ahead of the one that is run, so that both are found on PATH.
  e.push_back("PATH=" + (dir / "other") + ":" + (dir / "bin") + ":/usr/bin");
  r = testsupport::run({dir / "link", "version", "-o", "json"}, {.env = e});
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["path"], exe);
  // The running program is on PATH too, yet it is left out: links are resolved before copies are
  // compared, and only real others are listed.
  EXPECT_EQ(j["others_on_path"], nlohmann::json::array({dir / "other/vorn"}));

  // Neither the release server nor the control plane answers: still exit 0.
  writeFile(dir / "cfg/config", R"({"api_base": "http://127.0.0.1:1", "download_base": "http://127.0.0.1:1/dl"})", 0600);
  r = vorn({"version", "--check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("latest:        unknown: cannot fetch http://127.0.0.1:1/dl/cli/latest.json: "));
  EXPECT_THAT(r.out, HasSubstr("api:           http://127.0.0.1:1: "));
  r = vorn({"version", "--check", "-o", "json"});
  j = nlohmann::json::parse(r.out);
  // JSON leaves out a key it could not fill, where the text form prints the reason.
  EXPECT_FALSE(j.contains("latest"));
  EXPECT_FALSE(j.contains("api"));

  // This profile has no update_pubkey. The check reads only the index, which is not signed, and
  // still reports 9.9.9.
  writeFile(dir / "cfg/config",
            nlohmann::json{{"api_base", "http://127.0.0.1:1"}, {"download_base", server->url() + "/dl"}}.dump(), 0600);
  publish("9.9.9");
  r = vorn({"version", "--check"});
  EXPECT_THAT(r.out, HasSubstr("latest:        9.9.9 (UPDATE AVAILABLE: run `vorn update`)\n"));
}

TEST_F(Install, UninstallListsThenRemovesTheProgramLast) {
  fs::create_directories(home + "/.config/fish/completions");
  fs::create_directories(home + "/.local/share/man/man1");
  writeFile(home + "/.config/fish/completions/vorn.fish", "x");
  // The first two pages belong to vorn. vornado shares the letters but has no dot or dash after
  // vorn, so a match on the bare prefix would wrongly take it.
  for (auto page : {"vorn.1.gz", "vorn-volume-list.1.gz", "vornado.1.gz", "other.1"})
    writeFile(home + "/.local/share/man/man1/" + page, "x");

  Proc r = vorn({"uninstall", "--dry-run", "--purge"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The list is exact: program first, config last, man pages sorted by name. vorn-volume-list
  // comes before vorn.1.gz because a dash sorts before a dot.
  EXPECT_EQ(r.out, "would remove:\n  " + exe + "\n  " + home + "/.config/fish/completions/vorn.fish\n  " + home +
                       "/.local/share/man/man1/vorn-volume-list.1.gz\n  " + home + "/.local/share/man/man1/vorn.1.gz\n  " +
                       (dir / "cfg/config") + "\n");
  r = vorn({"uninstall", "--purge"});
  EXPECT_EQ(r.code, 5);
  // Five paths were listed above: the program and four related files, namely one completion, two
  // man pages and the config. Standard input is a pipe, so the question cannot be asked and the
  // command stops with code 5 before removing anything.
  EXPECT_EQ(r.err, "vorn: Remove vorn (" + exe + ") and 4 related file(s)? (add --yes to confirm non-interactively)\n");
  EXPECT_TRUE(exists(exe));

  // A file vorn did not write: --purge may remove the config but not the whole folder.
  writeFile(dir / "cfg/other-file", "keep");
  r = vorn({"uninstall", "--purge", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "vorn and its config removed.\n");
  EXPECT_FALSE(exists(exe));
  EXPECT_FALSE(exists(home + "/.config/fish/completions/vorn.fish"));
  EXPECT_FALSE(exists(home + "/.local/share/man/man1/vorn.1.gz"));
  EXPECT_TRUE(exists(home + "/.local/share/man/man1/vornado.1.gz"));  // another program's page
  EXPECT_TRUE(exists(home + "/.local/share/man/man1/other.1"));
  EXPECT_FALSE(exists(dir / "cfg/config"));
  EXPECT_TRUE(exists(dir / "cfg/other-file"));
}

// The index is not signed: the version it names reaches the terminal
// escaped; JSON keeps it as it is.
TEST_F(Install, CheckEscapesTheIndexsVersion) {
  publish("9.9.9");
  // Escape, then ]2; and a bell is the sequence that sets a terminal's window title. Printed raw,
  // it would let the index control the user's terminal.
  release->index()["version"] = "9.9.9-\x1b]2;owned\x07";
  release->writeIndex(server->url());
  Proc r = vorn({"update", "--check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "vorn 9.9.9-\\x1b]2;owned\\a is available (you have 1.0.59); run `vorn update`\n");
  r = vorn({"update", "--check", "-o", "json"});
  // Parsing undoes JSON's own escaping, so the original bytes come back and a script sees the
  // exact version.
  EXPECT_EQ(nlohmann::json::parse(r.out)["latest"], "9.9.9-\x1b]2;owned\x07");
}

// A result that cannot be written fails the command, whatever wrote it.
TEST_F(Install, AResultThatCannotBeWrittenFailsTheCommand) {
  publish("9.9.9");
  for (std::vector<std::string> args : {std::vector<std::string>{"version"},
                                        {"update", "--check"},
                                        {"uninstall", "--dry-run"}}) {
    SCOPED_TRACE(args[0]);
    // Writes to /dev/full fail with "No space left on device". The word sh fills $0; without it
    // the program's path would land there and be missing from "$@". exec hands vorn's own exit
    // code back.
    Proc r = run(exe, args, {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vorn: write: No space left on device\n");
  }
  EXPECT_TRUE(exists(exe));
}

// A run stopped by SIGINT or SIGTERM while it installs leaves no program
// copy behind; copies that killed runs left are removed by the next update.
TEST_F(Install, StoppedUpdatesLeaveNoCopiesBehind) {
  // A release whose program, asked its version, says it has started and
  // then waits, so that the signal finds the run with its copy in place.
  const std::string started = dir / "started";
  // The script writes its process number and then execs sleep, which keeps that number, so the
  // file later tells the test which process to kill.
  const std::string waiting = "#!/bin/sh\n"
                              "if [ \"$1\" = version ]; then echo $$ > '" + started + "'; exec sleep 60; fi\n"
                              "exit 0\n";
  release->publish("9.9.9", waiting);
  release->writeIndex(server->url());
  // Names everything in bin but the program itself, sorted because a folder is listed in no fixed
  // order.
  auto copies = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "bin"))
      if (e.path().filename() != "vorn") names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const char* sig : {"INT", "TERM"}) {
    SCOPED_TRACE(sig);
    // Without this the second round would find the first round's file, stop waiting at once and
    // send its signal too early.
    fs::remove(started);
    // Starts the update in the background, waits until the downloaded program reports that it
    // runs, then signals the update. $! is vorn itself, since env execs it. The last kill ends the
    // sleep of the downloaded program.
    Proc r = testsupport::run(
        {"/bin/sh", "-c",
         // A background command of a script starts with SIGINT ignored;
         // the user's Ctrl-C is what this stands for.
         "env --default-signal=INT \"$0\" update -q & pid=$!\n"
         "while [ ! -s \"$1\" ]; do sleep 0.05; done\n"
         "kill -" + std::string(sig) + " $pid; wait $pid; echo \"exit $?\"\n"
         "kill $(cat \"$1\")\n",
         exe, started},
        {.env = env(), .timeout = std::chrono::seconds(120)});
    // A process ended by a signal shows in the shell as 128 plus its number: 128 + 2 = 130 for
    // INT, 128 + 15 = 143 for TERM.
    EXPECT_THAT(r.out, HasSubstr(std::string("exit ") + (sig == std::string("INT") ? "130" : "143")));
    EXPECT_EQ(copies(), std::vector<std::string>{});
    EXPECT_THAT(readFile(exe).substr(0, 4), "\x7f" "ELF");
  }

  // Copies a killed run left: one nobody holds, one a live run holds (kept),
  // and one held for more than an hour (removed).
  writeFile(dir / "bin/.vorn.new.AAAAAA", "left", 0755);
  writeFile(dir / "bin/.vorn.new.BBBBBB", "held", 0755);
  writeFile(dir / "bin/.vorn.new.CCCCCC", "held long", 0755);
  const auto hoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Two hours is past the one-hour limit, so this copy must go although it is locked. BBBBBB is
  // just as locked but fresh, and stays.
  fs::last_write_time(dir / "bin/.vorn.new.CCCCCC", hoursAgo);
  // The holder: flock(1) keeps both locked while its sleep runs.
  const std::string holder = dir / "holder";
  // The outer flock locks BBBBBB and runs the inner one, which locks CCCCCC and runs the sleep.
  // The holder file appears only when both locks are held, so the loop cannot end too early.
  // Output goes to /dev/null so the background job does not keep this run's pipes open.
  Proc h = testsupport::run({"/bin/sh", "-c",
                             "flock -n \"$0\" flock -n \"$1\" sh -c 'echo $$ > \"$0\"; exec sleep 60' \"$2\" >/dev/null 2>&1 &\n"
                             "while [ ! -s \"$2\" ]; do sleep 0.05; done\n",
                             dir / "bin/.vorn.new.BBBBBB", dir / "bin/.vorn.new.CCCCCC", holder},
                            {.env = env(), .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(h.code, 0) << h.err;
  // Replaces the waiting release; with that one the update would sit in its sleep.
  publish("9.9.9");
  Proc r = vorn({"update", "-q"});
  // Ending the sleep ends both flock processes, which frees the locks.
  testsupport::run({"/bin/sh", "-c", "kill $(cat \"$0\")", holder}, {.env = env()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(copies(), std::vector<std::string>{".vorn.new.BBBBBB"});
  EXPECT_EQ(readFile(exe), testsupport::stubProgram("9.9.9"));
}

// Another user's view: a system-wide install they cannot change.
TEST_F(Install, WithoutTheRightsNothingIsHalfDone) {
  if (::geteuid() != 0 || !exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root to switch to another user";
  publish("9.9.9");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "bin").c_str(), 0755);
  ::chmod((dir / "cfg").c_str(), 0777);
  ::chmod((dir / "cfg/config").c_str(), 0600);
  // The profile is readable by its owner alone, so the other user must own it to run with this
  // config.
  ASSERT_EQ(::chown((dir / "cfg/config").c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  ASSERT_EQ(::chown(home.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  fs::create_directories(home + "/.zsh/completions");
  writeFile(home + "/.zsh/completions/_vorn", "old");
  // chown changes one entry, not a tree, so each level is handed over by itself. Removing the
  // completion later needs write access to the folder that holds it.
  ASSERT_EQ(::chown((home + "/.zsh").c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  ASSERT_EQ(::chown((home + "/.zsh/completions").c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  ASSERT_EQ(::chown((home + "/.zsh/completions/_vorn").c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);

  // The installed program itself, which that user may run where it is.
  auto asOther = [&](const std::vector<std::string>& args) {
    auto cmd = testsupport::commandAs(testsupport::kOtherUser, exe, args);
    if (!cmd) {
      // ASSERT macros return nothing and so cannot be used in a lambda that returns a Proc; the
      // failure is recorded and an empty result returned.
      ADD_FAILURE() << cmd.error().text();
      return Proc{};
    }
    // The first word is the program to start and the rest are its arguments, so run() can add the
    // usual environment and time limit.
    return run(cmd->front(), {cmd->begin() + 1, cmd->end()});
  };
  Proc r = asOther({"update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vorn: cannot replace " + exe + ": " + (dir / "bin") +
                       " is not writable by you (run: sudo vorn update)\n");
  EXPECT_EQ(readFile(exe).substr(0, 4), "\x7f" "ELF");

  // Uninstall does not stop at what it may not remove: the user's completion goes, the program in
  // the read-only folder stays and is reported, and the exit code is 1.
  r = asOther({"uninstall", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("vorn: could not remove:\n  " + exe + ": "));
  EXPECT_THAT(r.err, HasSubstr("(try with sudo)\n"));
  EXPECT_FALSE(exists(home + "/.zsh/completions/_vorn"));  // the user's own file went
  EXPECT_TRUE(exists(exe));
}

// System locations, inside a private mount namespace so the machine's own
// folders are never touched.
TEST_F(Install, SystemLocationsInAPrivateMountNamespace) {
  if (::geteuid() != 0 || !exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root for a mount namespace";
  publish("9.9.9");
  // The root is made private first, so that the mounts made after it do not spread to the machine.
  // Empty tmpfs mounts then cover the system folders, and old completions and man pages are
  // planted there. set -e turns a failed step into a failed run.
  std::string script =
      "set -e\n"
      "mount --make-rprivate /\n"
      "mount -t tmpfs tmpfs /usr/local/share\n"
      "mount -t tmpfs tmpfs /etc/bash_completion.d 2>/dev/null || { mkdir -p /etc/bash_completion.d && "
      "mount -t tmpfs tmpfs /etc/bash_completion.d; }\n"
      "mkdir -p /usr/local/share/zsh/site-functions /usr/local/share/man/man1\n"
      "echo old > /usr/local/share/zsh/site-functions/_vorn\n"
      "echo old > /etc/bash_completion.d/vorn\n"
      "for p in vorn.1.gz vorn-volume-list.1.gz vornado.1.gz; do echo x > /usr/local/share/man/man1/$p; done\n"
      "\"$0\" update -q\n"
      "cat /usr/local/share/zsh/site-functions/_vorn /etc/bash_completion.d/vorn\n"
      "\"$1\" uninstall --yes >/dev/null\n"
      "ls /usr/local/share/man/man1 /usr/local/share/zsh/site-functions /etc/bash_completion.d\n";
  // The update makes exe the release's stub; a second copy uninstalls.
  std::string second = installAt(dir / "bin2");
  // In the script $0 is the copy that gets updated and $1 the one that uninstalls. The mounts
  // vanish with the namespace when its last process ends.
  Proc r = testsupport::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, exe, second}, {.env = env()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The two refreshed completions come first, then the listing. ls sorts the folders by name, so
  // /etc leads whatever the order of its arguments. Only vornado's page survives, and both
  // completion folders are empty.
  EXPECT_EQ(r.out,
            "# stub completion for zsh from 9.9.9\n"
            "# stub completion for bash from 9.9.9\n"
            "/etc/bash_completion.d:\n\n"
            "/usr/local/share/man/man1:\nvornado.1.gz\n\n"
            "/usr/local/share/zsh/site-functions:\n");
  EXPECT_FALSE(exists(second));
}

}  // namespace
}  // namespace vorn::updatetest
