// The built vorn as a user runs it: its own process, stdout and stderr read
// separately, stdin a pipe, a pty or /dev/null, against the fake control
// plane on 127.0.0.1.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/support/vorn.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vorn::fakes::FakeControlPlane;

// The line that ends stderr after a usage error. The tests compare stderr as a whole, so they
// append it where an unknown command, an unknown flag or an "invalid argument" reply is expected,
// and leave it off where an error must come without it, such as a bad output format.
const std::string kHint = "Run 'vorn --help' or 'vorn <command> --help'.\n";

using Result = vorn::testsupport::Proc;
using vorn::testsupport::Stdin;

// A private folder for the profiles file.
class ConfigDir {
 public:
  const std::string& path() const { return dir_.path(); }
  // The file must be called "config", the name vorn reads inside VORN_CONFIG_DIR. Mode 0600 keeps
  // it to its owner, as a profile holds a token.
  void write(const std::string& json) const { vorn::testsupport::writeFile(dir_ / "config", json, 0600); }

 private:
  vorn::testsupport::TempDir dir_{"vorn-e2e"};
};

// Runs `program` with the environment of the test plus `env` (the vorn
// variables of the test's own environment are cleared first); with stdin a
// terminal, `input` is typed before the program starts.
Result runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& configDir,
                  std::vector<std::string> env = {}, Stdin in = Stdin::Null, const std::string& input = "") {
  // The 10 s request timeout is well below the 60 s limit on the whole process, so one stuck
  // request can end as an error of the program itself before the limit of the run is reached.
  std::vector<std::string> fullEnv = {"VORN_CONFIG_DIR=" + configDir, "VORN_API_TIMEOUT=10s"};
  fullEnv.insert(fullEnv.end(), env.begin(), env.end());
  vorn::testsupport::RunOptions o{.env = fullEnv, .in = in, .input = input, .timeout = std::chrono::seconds(60)};
  try {
    return vorn::testsupport::runVornProgram(program, args, o);
  } catch (const std::exception& e) {
    // A program that cannot be run becomes a failure of the current test, not an exception through
    // it. The caller goes on with a default result, so its own expectations may add more failures
    // after this one.
    ADD_FAILURE() << e.what();
    return {};
  }
}

// Runs two programs against one private profile folder. GoogleTest builds a new fixture object for
// each test, so a test starts without a profile; one written through `config` is then seen by the
// later runs of that test, of `vorn` and `probe` alike. A test that needs a different profile has
// to write it again before the next run.
class VornE2E : public ::testing::Test {
 protected:
  ConfigDir config;

  Result vorn(const std::vector<std::string>& args, std::vector<std::string> env = {}, Stdin in = Stdin::Null,
              const std::string& input = "") {
    return runProgram(VORN_BIN, args, config.path(), std::move(env), in, input);
  }
  // The same tree of commands plus the "probe" group, for tests that need a bare GET or a bare
  // question and should not depend on a real command for it.
  Result probe(const std::vector<std::string>& args, std::vector<std::string> env = {}, Stdin in = Stdin::Null,
               const std::string& input = "") {
    return runProgram(VORN_PROBE_BIN, args, config.path(), std::move(env), in, input);
  }

  // Whether vorn has the command (its group may come later than the spine).
  bool has(const std::vector<std::string>& path) {
    // Asks for the command's help and looks for its own usage line, because exit code 0 alone
    // would not show whose help was printed. For {"admin"} the text sought is "Usage:\n  vorn
    // admin".
    std::vector<std::string> args = path;
    args.push_back("--help");
    Result r = vorn(args);
    std::string want = "Usage:\n  vorn";
    for (const auto& w : path) want += " " + w;
    return r.code == 0 && r.out.find(want) != std::string::npos;
  }
};

TEST_F(VornE2E, AloneItPrintsHelp) {
  // The empty list is vorn started with no words at all. All four forms count as success: the help
  // goes to stdout and stderr stays empty.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Result r = vorn(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, StartsWith("Vorn is disaster-recovery backup as a service."));
    EXPECT_THAT(r.out, HasSubstr("Usage:\n"));
    EXPECT_THAT(r.out, HasSubstr("  -o, --output string    output format: table, json or plain (default \"table\")\n"));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VornE2E, StrayWordAfterTheProgram) {
  // A usage error gives exit code 2 and leaves stdout empty, so a script that reads the output
  // gets nothing to misread.
  Result r = vorn({"frobnicate"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vorn: unknown command \"frobnicate\" for \"vorn\"\n" + kHint);

  r = vorn({"--bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: unknown flag: --bogus\n" + kHint);
}

TEST_F(VornE2E, StrayWordAfterAGroup) {
  for (const char* group : {"volume", "export", "admin", "auth"}) {
    SCOPED_TRACE(group);
    // A group this build does not have is passed over, not failed.
    if (!has({group})) continue;
    // A group by itself is a request for help and succeeds; only an unknown word after it is an
    // error.
    Result help = vorn({group});
    EXPECT_EQ(help.code, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage:\n  vorn " + std::string(group)));
    Result r = vorn({group, "frobnicate"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // The message names the command that refused the word with its full path, "vorn volume" for
    // instance, not just the program.
    EXPECT_EQ(r.err, "vorn: unknown command \"frobnicate\" for \"vorn " + std::string(group) + "\"\n" + kHint);
  }
  // The same through the spine and a group of the probe build, which always exists.
  Result r = probe({"probe", "frobnicate"});
  // The probe's main adds its group to the root before it calls rejectStrayArgs on the tree. The
  // messages still begin with "vorn", since the root command is the same.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: unknown command \"frobnicate\" for \"vorn probe\"\n" + kHint);
}

TEST_F(VornE2E, UnknownOutputFormatHasNoHint) {
  // The format is checked even for help, which would otherwise succeed.
  Result r = vorn({"help", "-o", "xml"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vorn: unknown output format \"xml\" (table, json, plain)\n");
  // The value is attached to the short flag here. With --yes the command would have ended with
  // exit code 0, so code 2 can only come from the format.
  r = probe({"probe", "confirm", "x", "--yes", "-oxml"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: unknown output format \"xml\" (table, json, plain)\n");
}

// Adds a running control plane of its own to each test, with a customer (tok-cust) and an operator
// (tok-op). The users are in place before the server starts. `env` points a run at this server
// with one of the tokens, so no profile is needed; a test that leaves `env` out has to supply the
// address and token in another way.
class WithControlPlane : public VornE2E {
 protected:
  FakeControlPlane fake;
  void SetUp() override {
    fake.addUser("tok-cust", "cust@example.com", false);
    fake.addUser("tok-op", "ops@example.com", true);
    ASSERT_TRUE(fake.start());
  }
  std::vector<std::string> env(const std::string& token) {
    return {"VORN_API_BASE=" + fake.url(), "VORN_TOKEN=" + token};
  }
};

TEST_F(WithControlPlane, ExitCodesOfServiceAnswers) {
  struct C {
    int status;
    std::string detail;
    int code;
    std::string err;
  };
  // The exit code follows the status (401 and 403 give 3, 404 gives 4, 500 gives 1) unless the
  // detail begins with "invalid argument:", which makes it a usage error with the hint. So 404
  // with "no such volume" ends with 4, but 404 with "invalid argument: id" ends with 2. For 401
  // the service's own detail is replaced by advice to log in.
  for (const auto& c : std::vector<C>{
           {401, "token revoked", 3,
            "vorn: not authorised: the token is missing, revoked or wrong (run `vorn auth login`)\n"},
           {403, "not your volume", 3, "vorn: forbidden: not your volume\n"},
           {404, "no such volume", 4, "vorn: not found: no such volume\n"},
           {500, "database down", 1, "vorn: API error 500 on /v1/volumes: database down\n"},
           {404, "invalid argument: id", 2, "vorn: not found: invalid argument: id\n" + kHint},
           {422, "invalid argument: name", 2, "vorn: API error 422 on /v1/volumes: invalid argument: name\n" + kHint},
       }) {
    SCOPED_TRACE(c.status);
    // Set anew in each round. The good answer after the loop is requested without clearing
    // anything, so the test relies on an override being used up by the request it answers.
    fake.override(FakeControlPlane::Override::detailText(c.status, c.detail));
    Result r = probe({"probe", "get", "/v1/volumes"}, env("tok-cust"));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A good answer, printed by the printer.
  Result ok = probe({"probe", "get", "/v1/volumes", "-o", "json"}, env("tok-cust"));
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.err, "");
  // No volume was added for this user, so the list is empty and the reply is a bare array.
  EXPECT_EQ(ok.out, "[]\n");
  auto last = fake.last();
  EXPECT_EQ(last.header("Authorization"), "Bearer tok-cust");
  // The version is the one the probe's main puts into its build facts. The platform after the
  // bracket is left open.
  EXPECT_THAT(last.header("User-Agent"), StartsWith("vorn-cli/0.0.0-probe ("));
}

TEST_F(WithControlPlane, ClosedStandardStreamsAreNotReused) {
  // Started with standard input, output or error closed: what was meant for
  // them goes nowhere, and never into a socket or file opened later under
  // their numbers.
  fake.addVolume("tok-cust", "backups", 100000000000);
  struct C {
    std::string redirect;
    std::vector<std::string> args;
  };
  // A new descriptor takes the lowest free number. With stdout closed, the socket to the control
  // plane could become descriptor 1 and receive the printed table as if it were part of the
  // request; with stdin closed as well, 0 is free too. The "volume" rows therefore need a real
  // request, while --help covers output without one.
  for (const auto& c : std::vector<C>{
           {">&-", {"--help"}},
           {">&-", {"volume", "list"}},
           {"<&- >&-", {"volume", "list", "-o", "json"}},
           {">&- 2>&-", {"volume", "list"}},
       }) {
    SCOPED_TRACE(c.redirect + " " + ::testing::PrintToString(c.args));
    // With `sh -c`, the word after the script becomes $0 and the rest become "$@", so the
    // arguments reach vorn without being split again. `exec` puts vorn in the shell's place, and
    // the exit code is vorn's own.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + c.redirect, VORN_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    fake.clearJournal();
    Result r = runProgram("/bin/sh", args, config.path(), env("tok-cust"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Silence and exit code 0 would also fit a program that did nothing, so the journal, cleared
    // before the run, must show that the request arrived.
    if (c.args[0] == "volume") {
      EXPECT_FALSE(fake.journal().empty());
    }
  }
}

TEST_F(WithControlPlane, UserAgentNamesTheReleaseAndPlatform) {
  // The real program, not the probe: its build facts are the release's.
  Result r = vorn({"auth", "whoami", "-o", "json"}, env("tok-cust"));
  ASSERT_EQ(r.code, 0) << r.err;
  // Compared as a whole, so a new version number has to be entered here too.
  EXPECT_EQ(fake.last().header("User-Agent"), "vorn-cli/1.0.59 (darwin-arm64)");
}

TEST_F(WithControlPlane, NotLoggedInFailsBeforeAnyRequest) {
  fake.clearJournal();
  // The address is given but no token, and there is no profile, so the missing login is the only
  // reason to stop. The empty journal shows that it is noticed before anything is sent.
  Result r = probe({"probe", "get", "/v1/volumes"}, {"VORN_API_BASE=" + fake.url()});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "vorn: not logged in: run `vorn auth login` first\n");
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(WithControlPlane, OperatorMessageWithAndWithoutEmail) {
  // The token comes from the environment: no e-mail known.
  Result r = probe({"probe", "get", "/v1/admin/hubs"}, env("tok-cust"));
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err,
            "vorn: operator commands are not available to this token -- `vorn admin` needs the operator account's "
            "token (`vorn auth whoami` shows `operator: yes`)\n");

  // The saved profile remembers the e-mail.
  config.write(R"({"api_base": ")" + fake.url() + R"(", "token": "tok-cust", "email": "cust@example.com", "operator": false})");
  // No environment this time: address, token and e-mail all come from the profile just written.
  r = probe({"probe", "get", "/v1/admin/hubs"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err,
            "vorn: operator commands are not available to cust@example.com -- `vorn admin` needs the operator "
            "account's token (`vorn auth whoami` shows `operator: yes`)\n");

  // The operator's token gets the answer.
  r = probe({"probe", "get", "/v1/admin/hubs"}, env("tok-op"));
  // The profile still holds the customer's token, so success also shows that VORN_TOKEN goes
  // before the saved one.
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(WithControlPlane, TLSWarningAtMostOnce) {
  // A second server, because the fixture's own is already running without TLS.
  FakeControlPlane tls;
  tls.addUser("tok", "a@example.com", false);
  ASSERT_TRUE(tls.start(true));
  std::vector<std::string> e = {"VORN_API_BASE=" + tls.url(), "VORN_TOKEN=tok"};
  const std::string warning = "vorn: warning: TLS verification is off (--insecure)\n";

  // Without the switch the self-signed certificate is refused.
  Result r = probe({"probe", "get", "/v1/volumes"}, e);
  EXPECT_EQ(r.code, 1);
  // Only the beginning is compared; the reason after the address is left open.
  EXPECT_THAT(r.err, StartsWith("vorn: cannot reach " + tls.url() + ": "));

  // Three requests, one warning, whichever way the switch came.
  for (const auto& how : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--insecure"}, ""}, {{}, "VORN_INSECURE=1"}, {{}, "profile"}}) {
    SCOPED_TRACE(how.second);
    // The probe asks for a client once per path, so the warning has to be held to one across
    // several calls within a process. The -q shows that quiet mode does not suppress it.
    std::vector<std::string> args = {"probe", "get", "/v1/volumes", "/v1/volumes", "/v1/auth/tokens", "-q"};
    args.insert(args.end(), how.first.begin(), how.first.end());
    std::vector<std::string> env2 = e;
    if (how.second == "VORN_INSECURE=1") env2.push_back(how.second);
    // The last row drops the environment, so the address, the token and the switch must all come
    // from the file. It has to stay last: the profile it writes would also turn verification off
    // for rows that run after it.
    if (how.second == "profile") {
      config.write(R"({"api_base": ")" + tls.url() + R"(", "token": "tok", "insecure": true})");
      env2 = {};
    }
    r = probe(args, env2);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, warning);
  }
  // With the CA instead there is nothing to warn about.
  config.write("{}");
  // The empty profile written just before removes the "insecure" left by the last row, so the
  // request can succeed only through the CA file.
  r = probe({"probe", "get", "/v1/volumes", "--ca-cert", tls.caFile()}, e);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(VornE2E, ConfirmWithYesPipeDevNullAndTerminal) {
  // --yes: no question asked, whatever stdin is.
  Result r = probe({"probe", "confirm", "delete backups?", "--yes"}, {}, Stdin::Pipe, "n\n");
  // The pipe holds "n", yet the action is confirmed: the flag decides and the input has no say.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "confirmed\n");
  EXPECT_EQ(r.err, "");

  // A pipe is not a terminal: refused without reading.
  r = probe({"probe", "confirm", "delete backups?"}, {}, Stdin::Pipe, "yes\n");
  // Exit code 5 stands for a confirmation not given. The "yes" waiting in the pipe does not count.
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vorn: delete backups? (add --yes to confirm non-interactively)\n");

  // /dev/null is a character device but no terminal: refused without a question.
  r = probe({"probe", "confirm", "delete backups?"}, {}, Stdin::Null);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "vorn: delete backups? (add --yes to confirm non-interactively)\n");

  // At a terminal.
  struct C {
    std::string typed;
    bool agreed;
  };
  // How the answer begins decides: a leading blank and capitals do not matter and words may
  // follow, but the later yes in "nope yes" does not help. An empty line takes the default, which
  // is no.
  for (const auto& c : std::vector<C>{{"Y\n", true},
                                      {" yes \n", true},
                                      {"yes please\n", true},
                                      {"n\n", false},
                                      {"\n", false},
                                      {"nope yes\n", false}}) {
    SCOPED_TRACE(c.typed);
    r = probe({"probe", "confirm", "delete backups?"}, {}, Stdin::Pty, c.typed);
    if (c.agreed) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, "confirmed\n");
      // The question goes to stderr, so stdout carries only the result.
      EXPECT_EQ(r.err, "delete backups? [y/N] ");
    } else {
      EXPECT_EQ(r.code, 5);
      EXPECT_EQ(r.out, "");
      // The line break was typed at the terminal and is not part of stderr, so the message follows
      // the question on the same line.
      EXPECT_EQ(r.err, "delete backups? [y/N] vorn: cancelled\n");
    }
  }
  // Quiet and JSON still ask; the answer decides.
  r = probe({"probe", "confirm", "go?", "-q", "-o", "json"}, {}, Stdin::Pty, "y\n");
  EXPECT_EQ(r.code, 0);
  // In JSON form the printer reports success as an object in place of the word "confirmed".
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
}

TEST_F(VornE2E, AdminHiddenOnlyForASavedCustomerProfile) {
  if (!has({"admin"})) GTEST_SKIP() << "this build has no admin group yet";
  config.write(R"({"api_base": "http://127.0.0.1:9", "token": "tok-cust", "operator": false})");
  // The line break, the two blanks before and the blank after match a row in the list of commands,
  // not the word "admin" somewhere in a sentence.
  auto listed = [](const Result& r) { return r.out.find("\n  admin ") != std::string::npos; };

  Result r = vorn({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(listed(r)) << r.out;
  // Hidden, still runnable.
  EXPECT_EQ(vorn({"admin", "--help"}).code, 0);

  // A token from the environment may belong to someone else, so the role saved for the profile's
  // token no longer hides the group. The --token flag below has the same effect.
  r = vorn({"--help"}, {"VORN_TOKEN=tok-env"});
  EXPECT_TRUE(listed(r)) << r.out;

  r = vorn({"--help", "--token", "tok-flag"});
  EXPECT_TRUE(listed(r)) << r.out;

  // Without a recorded role the group is shown: only an explicit false hides it.
  config.write(R"({"api_base": "http://127.0.0.1:9", "token": "tok-op"})");  // role never recorded
  EXPECT_TRUE(listed(vorn({"--help"})));
}

}  // namespace
