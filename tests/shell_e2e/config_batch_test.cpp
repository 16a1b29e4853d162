// vorn config and vorn batch end to end: the built vorn with a private
// VORN_CONFIG_DIR, batch lines against the fake control plane.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/shell_e2e/harness.hpp"
#include "tests/support/files.hpp"

namespace vorn::shelltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::readFile;
using testsupport::writeFile;

class Config : public VornTest {};

// One long story on a single config file: the profiles corp and lab made at the start are what the
// later table, use and delete steps work on, so moving a step changes what the following ones
// expect.
TEST_F(Config, SetUseProfilesDeleteAndPath) {
  // set: key case, trailing slashes, the "api" spelling, reported name.
  auto r = vorn({"config", "set", "API_BASE", "https://mgr.example//"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "set api_base in profile default\n");
  r = vorn({"--profile", "corp", "config", "set", "token", "corp-token-0123456789abcdef"});
  EXPECT_EQ(r.out, "set token in profile corp\n");
  // "api" must land under the key api_base, without the trailing slash, as the check on the file
  // below shows.
  r = vorn({"--profile", "corp", "config", "set", "api", "http://corp.example:8080/"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The expected answers alternate, so a set that silently did nothing would be caught in the next
  // round. A missing key reads as false here, which leaves open how false is stored. The last
  // value leaves true, which the refusals below must not change.
  for (auto [value, want] : {std::pair{"TRUE", true}, {"0", false}, {"1", true}, {"No", false}, {"yes", true}}) {
    r = vorn({"--profile", "lab", "config", "set", "insecure", value});
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(readFile(configFile()));
    EXPECT_EQ(j["profiles"]["lab"].value("insecure", false), want) << value;
  }
  // A word that is no yes/no answer is refused, and the true set before stays.
  for (const char* value : {"on", "y", "off", "", " 1"}) {
    r = vorn({"--profile", "lab", "config", "set", "insecure", value});
    EXPECT_EQ(r.code, 2) << value;
    EXPECT_EQ(r.out, "") << value;
    // dump() puts the value in quotes as JSON does, so an empty value and the space in " 1" stay
    // visible. That " 1" is refused shows that values are not trimmed.
    EXPECT_EQ(r.err, "vorn: insecure: " + nlohmann::json(value).dump() + " is not a yes/no value (1, true, yes; 0, false, no)\n");
    auto j = nlohmann::json::parse(readFile(configFile()));
    EXPECT_EQ(j["profiles"]["lab"].value("insecure", false), true) << value;
  }
  // The default profile lives at the top level of the file, the named ones under "profiles".
  auto j = nlohmann::json::parse(readFile(configFile()));
  EXPECT_EQ(j["api_base"], "https://mgr.example");
  EXPECT_EQ(j["profiles"]["corp"]["api_base"], "http://corp.example:8080");
  EXPECT_EQ(j["profiles"]["corp"]["token"], "corp-token-0123456789abcdef");
  // The file holds tokens, so vorn has to create it for the owner alone; it refuses to read a file
  // with wider rights.
  EXPECT_EQ(testsupport::modeOf(configFile()), 0600u);

  // Refusals leave the file as it was.
  std::string before = readFile(configFile());
  r = vorn({"config", "set", "colour", "red"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: unknown key colour (api_base, download_base, ca_cert, insecure, token, update_pubkey)\n");
  r = vorn({"config", "set", "download_base", "ftp://x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: download_base \"ftp://x\": must be a full http:// or https:// URL\n");
  r = vorn({"config", "set", "token"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("accepts 2 arg(s), received 1"));
  r = vorn({"config", "use", "nosuch"});
  // Code 4 stands for a name that was not found, 2 for a wrong command line.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "vorn: no profile nosuch\n");
  // Compared byte for byte, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(readFile(configFile()), before);

  // use, then set goes to the current profile; profiles marks it.
  r = vorn({"config", "use", "corp"});
  EXPECT_EQ(r.out, "now using profile corp\n");
  r = vorn({"config", "set", "ca_cert", "/etc/ssl/corp.pem"});
  EXPECT_EQ(r.out, "set ca_cert in profile corp\n");
  r = vorn({"config", "profiles"});
  // Columns are as wide as their widest cell, and the padding after (none) stays at the end of a
  // line. Of corp's token only the first four characters may show; lab has no address, so its cell
  // is blank.
  EXPECT_EQ(r.out,
            "NAME     API_BASE                  TOKEN   CURRENT\n"
            "default  https://mgr.example       (none)  \n"
            "corp     http://corp.example:8080  corp…   *\n"
            "lab                                (none)  \n");
  r = vorn({"config", "profiles", "-o", "json"});
  auto list = nlohmann::json::parse(r.out);
  ASSERT_EQ(list.size(), 3u);
  // Comparing the whole object also rules out extra keys, such as one with the full token.
  EXPECT_EQ(list[1], (nlohmann::json{{"name", "corp"}, {"api_base", "http://corp.example:8080"}, {"token", "corp…"},
                                     {"current", "*"}}));

  // delete: the current named profile clears current_profile; "default"
  // empties the top level and keeps the rest.
  r = vorn({"config", "delete", "corp"});
  EXPECT_EQ(r.out, "removed profile corp\n");
  j = nlohmann::json::parse(readFile(configFile()));
  EXPECT_FALSE(j.contains("current_profile"));
  EXPECT_FALSE(j["profiles"].contains("corp"));
  // lab is made current first, so that deleting "default" can be seen to leave both
  // current_profile and the named profiles alone.
  vorn({"config", "use", "lab"});
  r = vorn({"config", "delete", "default"});
  EXPECT_EQ(r.code, 0) << r.err;
  j = nlohmann::json::parse(readFile(configFile()));
  EXPECT_EQ(j["api_base"], "");
  EXPECT_EQ(j["current_profile"], "lab");
  EXPECT_TRUE(j["profiles"].contains("lab"));
  // Deleting a profile that does not exist succeeds, unlike config use, which fails with 4.
  r = vorn({"config", "delete", "never-was"});
  EXPECT_EQ(r.code, 0);
  r = vorn({"config", "use", "default"});
  EXPECT_EQ(r.out, "now using profile default\n");
  // The default profile is current when the key is missing; "default" is not written as its value.
  EXPECT_FALSE(nlohmann::json::parse(readFile(configFile())).contains("current_profile"));

  // path: the bare path whatever -o says.
  r = vorn({"config", "path", "-o", "json"});
  EXPECT_EQ(r.out, configFile() + "\n");
  r = vorn({"config", "set", "token", "x", "-o", "json"});
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
}

TEST_F(Config, ShowMasksTheTokenAndNamesItsSource) {
  auto r = vorn({"config", "profiles"});
  // With no config file written yet there is still one row, the default profile, and it is the
  // current one.
  EXPECT_EQ(r.out, "NAME     API_BASE  TOKEN   CURRENT\ndefault            (none)  *\n");

  // This token has 41 characters. The first six and last four show, 10 in all, which stays within
  // a quarter of the length (10.25).
  writeConfig(R"({"api_base": "https://mgr.example", "token": "file-token-0123456789-abcdefghijklmn-WXYZ"})");
  r = vorn({"config", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The file sets no download_base, so the built-in address is shown; ca_cert has no such default
  // and stays blank.
  EXPECT_EQ(r.out, "file:          " + configFile() +
                       "\n"
                       "profile:       default\n"
                       "api_base:      https://mgr.example\n"
                       "download_base: https://vornvale.io/dl\n"
                       "token:         file-t…WXYZ (from file)\n"
                       "ca_cert:       \n"
                       "insecure:      no\n");
  // The file still holds its own token, so "env" as the source shows that the variable wins over
  // the file.
  r = vorn({"config", "show", "-o", "json"}, {"VORN_TOKEN=short-env-token", "VORN_INSECURE=1"});
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["token"], "sho…");  // 15 bytes: no more than a quarter shows
  EXPECT_EQ(j["token_source"], "env");
  EXPECT_EQ(j["insecure"], true);
  EXPECT_THAT(r.out, Not(HasSubstr("short-env-token")));
  // The keys in the order a reader expects.
  EXPECT_EQ(r.out.find("\"file\""), 4u);

  r = vorn({"config", "show", "--token", "tok10chars"});
  // A flag wins over the file as well. At ten characters the token is too short to show any part
  // of it.
  EXPECT_THAT(r.out, HasSubstr("token:         **** (from flag)\n"));

  // An unsafe file fails every subcommand that reads it.
  ::chmod(configFile().c_str(), 0644);
  r = vorn({"config", "show"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("readable by group/other (mode 0644)"));
  // Setting a key reads the file first, so this fails too instead of quietly writing the file anew
  // with narrower rights.
  r = vorn({"config", "set", "token", "x"});
  EXPECT_EQ(r.code, 1);
}

// Each test runs vorn batch on lines that talk to a fake control plane. The config file supplies
// the address and token, so a line needs no flags to reach it.
class Batch : public VornTest {
 protected:
  fakes::FakeControlPlane fake;
  void SetUp() override {
    fake.addUser("tok-user", "user@example.com", false);
    fake.addVolume("tok-user", "backups", 1'000'000'000);
    ASSERT_TRUE(fake.start());
    // Written after the start, because the file needs the address of the running fake.
    writeConfig(nlohmann::json{{"api_base", fake.url()}, {"token", "tok-user"}}.dump());
  }
  // The name is fixed, so each call overwrites the previous batch file. Call it afresh for every
  // run and do not keep two results side by side.
  std::string file(const std::string& body) {
    std::string path = dir / "batch.txt";
    writeFile(path, body);
    return path;
  }
};

TEST_F(Batch, StopsAtTheFirstFailureUnlessToldToContinue) {
  std::string lines = "# nightly\n\nvorn volume list -o plain\nvolume show nosuch\nconfig path\n";
  auto r = vorn({"batch", file(lines)});
  // The batch ends with the code of the line that failed, here 4 for a volume that was not found.
  EXPECT_EQ(r.code, 4);
  EXPECT_THAT(r.out, HasSubstr("# vorn volume list -o plain\n"));
  EXPECT_THAT(r.out, HasSubstr("backups"));
  EXPECT_THAT(r.out, HasSubstr("# volume show nosuch\n"));
  // The echo comes just before a line runs, so its absence shows that the last line was not
  // started.
  EXPECT_THAT(r.out, Not(HasSubstr("config path")));
  EXPECT_THAT(r.err, HasSubstr("vorn: batch line 4 failed (exit 4): volume show nosuch\n"
                               "vorn: stopped at line 4; 1 command(s) failed\n"));

  lines = "volume show nosuch\n--token bad volume list\nconfig path\n";
  r = vorn({"batch", "--continue", "-"}, {}, lines);
  // With --continue the code is that of the last failure: 4, then 3, then a success gives 3, so it
  // is neither the first nor the highest code.
  EXPECT_EQ(r.code, 3);
  EXPECT_THAT(r.out, HasSubstr(configFile() + "\n"));
  EXPECT_THAT(r.err, HasSubstr("vorn: batch line 1 failed (exit 4): volume show nosuch\n"));
  // The token typed on the line must not be repeated in the message about it.
  EXPECT_THAT(r.err, HasSubstr("vorn: batch line 2 failed (exit 3): --token (hidden) volume list\n"));
  EXPECT_THAT(r.err, HasSubstr("vorn: 2 command(s) failed\n"));

  // Nothing to run: success, nothing printed.
  r = vorn({"batch", file("\n# only comments\n   \n")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  r = vorn({"batch", dir / "missing.txt"});
  // A file that cannot be read gives 1; too many arguments, below, give 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("missing.txt"));
  r = vorn({"batch", "a", "b"});
  EXPECT_EQ(r.code, 2);
}

// A secret written on a line is not in its echo, its failure line or its
// error, in any of the ways it is written.
TEST_F(Batch, HidesTheSecretsWrittenOnALine) {
  // The key is typed in lower case on the line, while the reply below quotes it in upper case, so
  // hiding it must not depend on the case.
  const std::string token = "tok-line-7f3a", key = "abcde-fghjk-mnpqr-stvwx-yz234";
  // The service quotes what it was sent: the token, and the key grouped as
  // people write it.
  auto refused = fakes::FakeControlPlane::Override::detailText(403, "token " + token + " may not list volumes");
  refused.path = "/v1/volumes";
  fake.override(refused);
  fake.override({.method = "POST",
                 .path = "/v1/account/reclaim",
                 .status = 409,
                 .body = R"({"detail": "recovery key ABCDE-FGHJK-MNPQR-STVWX-YZ234 was spent"})"});
  // Three ways to write a secret: as the next word, in quotes, and joined to its flag with "=".
  // Each line is made to fail, so that failure messages are covered as well as echoes.
  const std::string lines = "volume list --token " + token + "\n" +
                            "account reclaim --key '" + key + "'\n" +
                            "store probe --endpoint https://s3.example.com --bucket b-1 --secret-key=sk-line-9 "
                            "--provider nosuch\n";
  auto r = vorn({"batch", "--continue", file(lines)});
  // The lines fail with 3, 1 and 2 in turn, and the last one decides.
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out,
            "# volume list --token (hidden)\n"
            "# account reclaim --key (hidden)\n"
            "# store probe --endpoint https://s3.example.com --bucket b-1 --secret-key=(hidden) --provider nosuch\n");
  // The error and the batch line are matched as one string, so they must follow each other
  // directly. The service's sentence keeps its words and loses only the token.
  EXPECT_THAT(r.err, HasSubstr("vorn: forbidden: token (hidden) may not list volumes\n"
                               "vorn: batch line 1 failed (exit 3): volume list --token (hidden)\n"));
  EXPECT_THAT(r.err, HasSubstr("vorn: API error 409 on /v1/account/reclaim: recovery key (hidden) was spent\n"
                               "vorn: batch line 2 failed (exit 1): account reclaim --key (hidden)\n"));
  EXPECT_THAT(r.err, HasSubstr("vorn: batch line 3 failed (exit 2): store probe --endpoint https://s3.example.com "
                               "--bucket b-1 --secret-key=(hidden) --provider nosuch\n"));
  // Besides the whole secrets, pieces of the key are searched for: two groups with and without the
  // hyphen, and a single group. A key that is only partly hidden therefore fails as well.
  for (const std::string& secret : {token, key, std::string("ABCDE-FGHJK"), std::string("ABCDEFGHJK"),
                                    std::string("abcde"), std::string("sk-line-9")}) {
    EXPECT_THAT(r.out, Not(HasSubstr(secret)));
    EXPECT_THAT(r.err, Not(HasSubstr(secret)));
  }
}

TEST_F(Batch, RefusesNestingAndUnsplittableLinesEvenWithContinue) {
  // Both spellings are tried, because the optional leading "vorn" must not hide a nested batch.
  for (std::string line : {"batch other.txt", "vorn batch"}) {
    auto r = vorn({"batch", "--continue", file("config path\n" + line + "\nconfig path\n")});
    EXPECT_EQ(r.code, 2) << line;
    EXPECT_EQ(r.err, "vorn: line 2: batch cannot nest\n") << line;
    // The first line has already run when the second is refused, and the third must not run:
    // --continue covers commands that fail, not lines that cannot be run at all.
    EXPECT_EQ(r.out, "# config path\n" + configFile() + "\n");
  }
  // Each line is split on its own, so a quote left open does not reach into the next line. Nothing
  // runs after it.
  auto r = vorn({"batch", "--continue", file("volume show 'x\nconfig path\n")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: line 1: unterminated quote\n");
}

TEST_F(Batch, HandsDownGlobalFlagsThatALineDoesNotSet) {
  // -o json: no echo, every line JSON; a line's own output wins.
  auto r = vorn({"batch", "-o", "json", file("volume list\nvolume list --output plain\n")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("# ")));
  // The output has to open with the first reply itself; an echo before it would break a JSON
  // reader.
  EXPECT_THAT(r.out, ::testing::StartsWith("["));
  // The tab marks plain output, which the second line asked for itself.
  EXPECT_THAT(r.out, HasSubstr("backups\t"));
  r = vorn({"batch", "-o", "plain", file("volume list -ojson\n")});
  // The short flag with its value attached, -ojson, must also count as the line's own choice and
  // beat the plain handed down.
  EXPECT_THAT(r.out, HasSubstr("\"name\": \"backups\""));
  r = vorn({"batch", "-q", file("config path\n")});
  // With -q there is no echo, only what the command itself prints.
  EXPECT_EQ(r.out, configFile() + "\n");

  // --yes reaches every line, unless the line says --yes=false; its
  // confirmation then fails as non-interactive.
  r = vorn({"batch", "--yes", file("volume delete backups --yes=false\n")});
  EXPECT_EQ(r.code, 5);
  EXPECT_THAT(r.err, HasSubstr("(add --yes to confirm non-interactively)"));
  // The exit code alone would not show that the volume was left in place, so the journal is
  // searched for a DELETE.
  for (const auto& req : fake.journal()) EXPECT_NE(req.method, "DELETE") << req.target;

  // Lines read the profiles file anew: a profile set by one line is used by the next.
  r = vorn({"batch", file("config set api http://127.0.0.1:1 --profile other\n"
                          "--profile other config show -o json\n")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"api_base\": \"http://127.0.0.1:1\""));
}

TEST_F(Batch, WarnsOnceAboutTLSVerificationBeingOff) {
  // The same warning is expected whether verification is turned off by the flag or by the
  // environment variable.
  for (auto how : {std::vector<std::string>{"batch", "--insecure"}, std::vector<std::string>{"batch"}}) {
    std::vector<std::string> env;
    // A size of 1 means the case without the flag, which needs the variable instead. This has to
    // be tested before the file name is added below.
    if (how.size() == 1) env.push_back("VORN_INSECURE=1");
    how.push_back(file("volume list\nvolume list\n"));
    auto r = vorn(how, env);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string warning = "vorn: warning: TLS verification is off (--insecure)\n";
    // The comparison is exact: two lines that both go to the service, but one warning for the
    // whole batch.
    EXPECT_EQ(r.err, warning) << how.size();
  }
}

TEST_F(Batch, ReadsLinesUpToOneMebibyte) {
  // A comment line of 1,048,575 bytes and its newline fit the buffer.
  std::string longest = "#" + std::string((1 << 20) - 2, 'x');
  // The "#" and (1 << 20) - 2 = 1,048,574 letters make 1,048,575 bytes. The command after it must
  // still run, which shows that the long line was read to its end.
  auto r = vorn({"batch", file(longest + "\nconfig path\n")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(configFile()));
  // One byte more is a reading error after the lines before it ran.
  r = vorn({"batch", "--continue", file("config path\n#" + std::string((1 << 20) - 1, 'x') + "\nconfig path\n")});
  // The line is now 1,048,576 bytes without its newline. Comments count towards the limit as well,
  // and since this is an error in reading, --continue does not carry on to the third line.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "# config path\n" + configFile() + "\n");
  EXPECT_THAT(r.err, HasSubstr("line 2 is longer than 1048575 bytes"));
}

}  // namespace
}  // namespace vorn::shelltest
