/*
 * Exercises the command-line spine from the outside: how a base URL is checked, how an error turns
 * into a message and an exit code, how the invocation context resolves its profile and builds its
 * client, and when a confirmation is granted. The exit-code tests go through a probe command group
 * hung below the real root and run with runTree, so parsing, the pre-run hook, the handler and the
 * error line are covered together. The context tests call app directly, with a temporary profiles
 * folder and controlled VORN_ variables. The confirmation tests feed pipes, devices and a
 * pseudo-terminal as input. State cached in an app outlasts a call, so the table tests that use
 * one build a fresh app for each row.
 */
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/prompt.hpp"
#include "cli/internal/cmd/root.hpp"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/text/quote.hpp"
#include "tests/support/scoped.hpp"

namespace vorn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::Capture;

using testsupport::ScopedEnv;

// A private folder for the profiles file, named by VORN_CONFIG_DIR.
class ConfigDir {
 public:
  ConfigDir() {
    // A writable array, not a pointer to a literal: mkdtemp replaces the six X characters in place
    // and returns this same buffer, which dir_ then copies.
    char tmpl[] = "/tmp/vorn-root-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    env_.emplace("VORN_CONFIG_DIR", dir_.c_str());
  }
  // The body runs before the members are destroyed, so dir_ still names the folder here; env_ goes
  // next and dir_ last, the reverse of their declaration.
  ~ConfigDir() { std::filesystem::remove_all(dir_); }
  void write(const std::string& json) {
    std::string path = dir_ + "/config";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is narrowed to the owner.
    std::ofstream(path) << json;
    ::chmod(path.c_str(), 0600);
  }

 private:
  std::string dir_;
  // Optional because its value, the folder's name, exists only once mkdtemp has run in the
  // constructor body.
  std::optional<ScopedEnv> env_;
};

TEST(CheckURL, CleansOrRefuses) {
  struct C {
    std::string in;
    std::string want;  // empty: refused
  };
  // The literals with \xc3\xbc are split in two because a hex escape takes in as many hex digits
  // as follow: without the split, the "c" of "cher.de" would become part of the second byte.
  for (const auto& c : std::vector<C>{
           {"https://api.example.com", "https://api.example.com"},
           {"  https://api.example.com/  \n", "https://api.example.com"},
           {"https://api.example.com/v1//", "https://api.example.com/v1"},
           {"https://api.example.com/", "https://api.example.com"},
           {"HTTPS://API.Example.com", "https://API.Example.com"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           {"http://[::1]:8080/x/", "http://[::1]:8080/x"},
           {"http://host:/", "http://host:"},
           {"https://h/a%2Fb/", "https://h/a%2Fb"},
           {"https://h/a b", "https://h/a%20b"},
           {"https://b\xc3\xbc" "cher.de", "https://b%C3%BC" "cher.de"},
           {"api.example.com", ""},
           {"ftp://example.com", ""},
           {"http://:8080", ""},
           {"http://user@example.com", ""},
           {"http://user:pw@example.com", ""},
           {"http://@example.com", ""},
           {"https:example.com", ""},
           {"https:///path", ""},
           {"", ""},
           {"http://exa mple.com", ""},
           {"http://host:80a", ""},
           {"http://h/%zz", ""},
           {"http://h/a\x01", ""},
           {"http://[::1", ""},
           {"://x", ""},
       }) {
    auto got = checkURL("--api", c.in);
    if (c.want.empty()) {
      // The streamed *got is evaluated only when the assertion fails, which is exactly when got
      // holds a value to print.
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      // The message quotes the input as given, untrimmed and not normalised, so the user sees what
      // was typed.
      EXPECT_EQ(got.error().text(), "--api " + text::quote(c.in) + ": must be a full http:// or https:// URL");
      const auto* e = got.error().as<exitError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code, 2);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Root, CheckURLRefusesAQueryOrFragment) {
  // The token must never go to "/" (a fragment is not sent), and paths are
  // appended to the base ("?x=1/v1/volumes").
  for (const char* raw : {"http://host#frag", "https://h/p?x=1", "http://h/?", "http://h#", "https://h/a?b#c"}) {
    auto got = checkURL("--api", raw);
    ASSERT_FALSE(got) << raw << " gave " << *got;
    EXPECT_EQ(got.error().text(), std::string("--api ") + text::quote(raw) + ": must not contain a query or fragment");
    const auto* e = got.error().as<exitError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 2);
  }
}

TEST(IsUsageMessage, TenPhrases) {
  for (std::string_view yes : {"unknown command \"x\" for \"vorn\"", "unknown flag: --x", "unknown shorthand flag: 'x' in -x",
                               "flag needs an argument: --output", "bad flag syntax: ---x", "accepts 1 arg(s), received 2",
                               "required flag(s) \"size\" not set", "invalid argument \"a\" for \"--n\" flag: x",
                               "requires at least 1 arg(s), only received 0", "requires exactly 2 arg(s)",
                               "not found: invalid argument in the request"}) {
    // The phrase may stand anywhere in the text: the last row has "invalid argument" after "not
    // found: " and still counts.
    EXPECT_TRUE(isUsageMessage(yes)) << yes;
  }
  for (std::string_view no : {"unknown output format \"xml\" (table, json, plain)", "accepts", "Unknown Command",
                              "not found: volume 7", ""}) {
    // A phrase must be there in full and in its own case: "accepts" alone and "Unknown Command" do
    // not count. Neither does the output format error, which is why that one gets no hint line.
    EXPECT_FALSE(isUsageMessage(no)) << no;
  }
}

TEST(Platform, UserAgent) {
  app a;
  // Of the three build facts only the version shows in the user agent; commit and date stay out of
  // it.
  a.build = {"1.0.59", "aecd516", "unknown"};
  EXPECT_EQ(a.userAgent(), "vorn-cli/1.0.59 (darwin-arm64)");
}

// A root with a probe group whose commands fail in every way run() maps.
struct Probe {
  // Declared first so that it is destroyed last: the command tree in root refers to it. Handlers
  // also hold this object's address, so a Probe must stay where it was built and not be copied or
  // moved.
  app a;
  Capture out, err;
  std::unique_ptr<command::Command> root;

  static sys::Error apiError(int status, std::string detail, std::string path) {
    api::Error e;
    e.Status = status;
    e.Detail = std::move(detail);
    e.Path = std::move(path);
    // Taken in a statement of its own: the arguments of one call have no fixed order of
    // evaluation, so text() could otherwise read e after it was moved from.
    std::string text = e.text();
    return sys::Error::typed(std::move(text), std::move(e));
  }

  // The arguments here fill only a.rawArgs; what is parsed is what run() is given later. A test
  // can therefore show the context one command line and execute another.
  explicit Probe(std::vector<std::string> args = {}) {
    a.out = out.file();
    a.errOut = err.file();
    // Without an input stream a confirmation cannot find a terminal, so no probe can wait for the
    // keyboard.
    a.in = nullptr;
    a.rawArgs = args;
    root = newRoot(a);
    auto g = std::make_unique<command::Command>();
    g->use = "probe";
    g->shortHelp = "Probe the exit codes";
    // Adds a command that does nothing but fail with e. The handler keeps its own copy of e,
    // because the parameter is gone by the time the command runs.
    auto add = [&](std::string use, sys::Error e) {
      auto c = std::make_unique<command::Command>();
      c->use = std::move(use);
      c->shortHelp = "fails";
      c->run = [e](command::Command&, const command::Args&) -> sys::Status { return sys::fail(e); };
      g->addCommand(std::move(c));
    };
    add("e401", apiError(401, "whatever", "/v1/volumes"));
    add("e403", apiError(403, "not yours", "/v1/volumes/7"));
    add("e404", apiError(404, "volume 7", "/v1/volumes/7"));
    add("e500", apiError(500, "boom", "/v1/volumes"));
    // A 404 whose detail contains a usage phrase: it ends with exit code 2 and the hint, not with
    // the 4 of a plain 404, so the phrase outranks the status.
    add("e404invalid", apiError(404, "invalid argument: name", "/v1/volumes/x"));
    // Same status as e404, but the path lies under /v1/admin/, which turns the message into the
    // one about operator commands; the exit code stays 4.
    add("admin404", apiError(404, "Not Found", "/v1/admin/hubs"));
    // Wrapping puts "listing volumes: " in front of the text and keeps the typed cause reachable,
    // so the exit code is still 3. The wrapped-exit and notloggedin probes check the same for the
    // other two causes.
    add("wrapped401", apiError(401, "", "/v1/x").wrap("listing volumes"));
    add("exit5", exitError::make(5, "delete backups? (add --yes to confirm non-interactively)"));
    add("exit4", exitError::make(4, "no volume named \"x\" (you have no volumes)"));
    // Exit code 2 without a hint: the code comes from usage(), while the hint depends on a usage
    // phrase, which this text lacks.
    add("exit2", usage("--size \"abc\": not a size"));
    add("wrapped-exit", exitError::make(3, "inner").wrap("outer"));
    add("notloggedin", errNotLoggedIn.wrap("auth"));
    add("plain", sys::Error("cannot reach https://x: refused"));
    // Another service's words quoting what this invocation carries.
    add("quotes", sys::Error("the bucket refused s3-env-secret, sk-flag-secret, tok-flag, tok-profile and tok-env-1"));
    auto& ok = g->addCommand(std::make_unique<command::Command>());
    ok.use = "ok";
    ok.run = [](command::Command&, const command::Args&) -> sys::Status { return {}; };
    auto& printer = g->addCommand(std::make_unique<command::Command>());
    printer.use = "printer";
    // Reads a.printer when the command runs, not here, since the root's pre-run hook sets it only
    // after the flags are parsed.
    printer.run = [this](command::Command&, const command::Args&) -> sys::Status {
      return a.printer->Done({}, "format {} quiet {}", output::formatName(a.printer->Format), a.printer->Quiet);
    };
    root->addCommand(std::move(g));
    // Has to follow addCommand: it gives a handler to the groups it finds in the tree, and the
    // probe group, which has none of its own, must be among them to show its help or refuse a
    // stray word.
    rejectStrayArgs(*root);
  }

  // Uses runTree on the prepared root, because the probe group exists in this tree only.
  int run(std::vector<std::string> args) { return runTree(a, *root, args); }
};

TEST(Run, ExitCodesAndMessages) {
  struct C {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole error stream
    std::string out;  // a prefix of standard output
  };
  const std::string hint = "Run 'vorn --help' or 'vorn <command> --help'.\n";
  // Suggestions appear for a near miss: "prbe" is one letter short of "probe" and "oj" one letter
  // off "ok", while "frobnicate" is close to nothing and gets none. The format name is read
  // without regard to case, as "JSON" shows, and in "-qo plain" the q is a switch while o takes
  // the next word.
  for (const auto& c : std::vector<C>{
           {{"probe", "e401"}, 3, "vorn: not authorised: the token is missing, revoked or wrong (run `vorn auth login`)\n", ""},
           {{"probe", "e403"}, 3, "vorn: forbidden: not yours\n", ""},
           {{"probe", "e404"}, 4, "vorn: not found: volume 7\n", ""},
           {{"probe", "e500"}, 1, "vorn: API error 500 on /v1/volumes: boom\n", ""},
           {{"probe", "e404invalid"}, 2, "vorn: not found: invalid argument: name\n" + hint, ""},
           {{"probe", "admin404"}, 4,
            "vorn: operator commands are not available to this token -- `vorn admin` needs the operator account's "
            "token (`vorn auth whoami` shows `operator: yes`)\n",
            ""},
           {{"probe", "wrapped401"}, 3, "vorn: listing volumes: not authorised: the token is missing, revoked or wrong (run `vorn auth login`)\n", ""},
           {{"probe", "exit5"}, 5, "vorn: delete backups? (add --yes to confirm non-interactively)\n", ""},
           {{"probe", "exit4"}, 4, "vorn: no volume named \"x\" (you have no volumes)\n", ""},
           {{"probe", "exit2"}, 2, "vorn: --size \"abc\": not a size\n", ""},
           {{"probe", "wrapped-exit"}, 3, "vorn: outer: inner\n", ""},
           {{"probe", "notloggedin"}, 3, "vorn: auth: not logged in: run `vorn auth login` first\n", ""},
           {{"probe", "plain"}, 1, "vorn: cannot reach https://x: refused\n", ""},
           {{"probe", "ok"}, 0, "", ""},
           // help: the root alone, a group alone, -h
           {{}, 0, "", "Vorn is disaster-recovery backup as a service."},
           {{"probe"}, 0, "", "Probe the exit codes\n\nUsage:\n  vorn probe [flags]\n  vorn probe [command]\n"},
           {{"probe", "-h"}, 0, "", "Probe the exit codes\n\nUsage:\n"},
           // stray words: at the root the parser's message, in a group the group's
           {{"frobnicate"}, 2, "vorn: unknown command \"frobnicate\" for \"vorn\"\n" + hint, ""},
           {{"prbe"}, 2, "vorn: unknown command \"prbe\" for \"vorn\"\n\nDid you mean this?\n\tprobe\n\n" + hint, ""},
           {{"probe", "frobnicate"}, 2, "vorn: unknown command \"frobnicate\" for \"vorn probe\"\n" + hint, ""},
           // a near miss in a group is offered the group's commands, as at the root
           {{"probe", "oj"}, 2, "vorn: unknown command \"oj\" for \"vorn probe\"\n\nDid you mean this?\n\tok\n\n" + hint, ""},
           {{"probe", "ok", "--bogus"}, 2, "vorn: unknown flag: --bogus\n" + hint, ""},
           // the output format is checked by the pre-run hook: no hint
           {{"probe", "ok", "-o", "xml"}, 2, "vorn: unknown output format \"xml\" (table, json, plain)\n", ""},
           {{"probe", "printer", "-o", "JSON"}, 0, "", "{\n  \"ok\": true\n}\n"},
           {{"probe", "printer", "-qo", "plain"}, 0, "", ""},
           {{"probe", "printer"}, 0, "", "format table quiet false\n"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new Probe for each row, since parsed flags, the printer and the captured streams would
    // carry over from one run to the next.
    Probe p(c.args);
    EXPECT_EQ(p.run(c.args), c.code);
    EXPECT_EQ(p.err.text(), c.err);
    // An empty prefix matches any text, so rows that leave it empty check the exit code and the
    // error stream only.
    EXPECT_THAT(p.out.text(), StartsWith(c.out));
  }
}

// A value a flag cannot take is said in the program's own words, as a usage
// error: exit 2 and the hint, before anything runs.
TEST(Run, FlagValuesThatDoNotReadAreUsageErrors) {
  const std::string hint = "Run 'vorn --help' or 'vorn <command> --help'.\n";
  // These rows name commands of the real tree, not probes. A bare number as a duration has a
  // message of its own: "--every=2" is answered with "2s" or "2m" as the possible meanings, unlike
  // "abc", which gets the general examples.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"export", "prepare", "--parallel", "abc"}, "vorn: invalid argument: --parallel takes a whole number, not \"abc\"\n"},
      {{"volume", "status", "docs", "--watch", "--every", "abc"},
       "vorn: invalid argument: --every takes a duration such as 30s, 5m or 1h30m, not \"abc\"\n"},
      {{"volume", "status", "docs", "--every=2"},
       "vorn: invalid argument: --every takes a duration with its unit, such as \"2s\" or \"2m\", not \"2\"\n"},
      {{"volume", "list", "--yes=maybe"}, "vorn: invalid argument: --yes takes true or false, not \"maybe\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Probe p(c.args);
    EXPECT_EQ(p.run(c.args), 2);
    EXPECT_EQ(p.err.text(), c.err + hint);
    // Nothing on standard output: the refusal prints neither help nor a partial result there.
    EXPECT_EQ(p.out.text(), "");
  }
}

// The error line replaces the invocation's own secrets whole: the token
// (flag, environment, profile) and every flag and VORN_ variable whose name
// names a credential; names that merely describe one are left.
TEST(Run, TheErrorLineHidesTheInvocationsOwnSecrets) {
  // The value "bucket" is a decoy: the word also occurs in the probe's message, and it must
  // survive there because an access key's name does not count as a credential.
  ScopedEnv s3("VORN_EXPORT_S3_SECRET_KEY", "s3-env-secret"), token("VORN_TOKEN", "tok-env-1"),
      access("VORN_EXPORT_S3_ACCESS_KEY", "bucket");
  // Here "and" is the decoy, given to --token-id and also a word of the message. The two real
  // secrets cover both spellings, --token=value and --secret-key followed by its value.
  Probe p({"probe", "quotes", "--token=tok-flag", "--secret-key", "sk-flag-secret", "--token-id", "and"});
  // Fills the cache that resolve() would fill, so the profile's token is known without a profiles
  // file.
  p.a.res = std::make_shared<config::Resolved>();
  p.a.res->Token = "tok-profile";
  // The flags are left out of the executed line, so tok-flag and sk-flag-secret can be known only
  // from a.rawArgs. Five secrets in the text give five "(hidden)".
  EXPECT_EQ(p.run({"probe", "quotes"}), 1);
  EXPECT_EQ(p.err.text(), "vorn: the bucket refused (hidden), (hidden), (hidden), (hidden) and (hidden)\n");
}

TEST(Run, OperatorMessageNamesTheResolvedEmail) {
  Probe p;
  p.a.res = std::make_shared<config::Resolved>();
  // With a resolved profile the message names its e-mail address; the admin404 row of the table
  // above has none and says "this token" instead.
  p.a.res->Email = "ops@example.com";
  EXPECT_EQ(p.run({"probe", "admin404"}), 4);
  EXPECT_EQ(p.err.text(),
            "vorn: operator commands are not available to ops@example.com -- `vorn admin` needs the operator "
            "account's token (`vorn auth whoami` shows `operator: yes`)\n");
}

TEST(Run, GlobalFlagsBindToTheContext) {
  Probe p;
  // Covers the ways to write a flag: value as the next word, value after "=", two switches joined
  // as "-qy", and a value glued to its letter as "-ojson".
  ASSERT_EQ(p.run({"probe", "ok", "--profile", "lab", "--api=https://x", "--token", "t", "--ca-cert", "ca.pem",
                   "--insecure", "-qy", "-ojson"}),
            0);
  EXPECT_EQ(p.a.g.profile, "lab");
  // Still the raw flag value: the ok command never asks for the profile, and only resolve() checks
  // and rewrites this field.
  EXPECT_EQ(p.a.g.apiBase, "https://x");
  EXPECT_EQ(p.a.g.token, "t");
  EXPECT_EQ(p.a.g.caCert, "ca.pem");
  EXPECT_TRUE(p.a.g.insecure);
  EXPECT_TRUE(p.a.g.quiet);
  EXPECT_TRUE(p.a.g.yes);
  EXPECT_EQ(p.a.g.output, "json");
  ASSERT_TRUE(p.a.printer);
  EXPECT_EQ(p.a.printer->Format, output::Format::JSON);
  EXPECT_TRUE(p.a.printer->Quiet);
}

TEST(Run, ExportGroupIsAttached) {
  app a;
  auto root = newRoot(a);
  command::Command* e = root->findChild("export");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->shortHelp, "A copy of a volume: downloaded from a link, or on tape or disc; opened with your key");
  EXPECT_THAT(e->longHelp, HasSubstr("  you, with a link:       vorn export download https://"));
  // The group must bring no pre-run hook of its own; the printer its commands rely on is built by
  // the root's.
  EXPECT_FALSE(e->persistentPreRun);
}

TEST(App, ResolveChecksTheAPIFlagAndCaches) {
  ConfigDir dir;
  // Takes these variables out of play, so that values from the developer's shell cannot decide the
  // result.
  ScopedEnv noToken("VORN_TOKEN", nullptr), noBase("VORN_API_BASE", nullptr), noProfile("VORN_PROFILE", nullptr);
  app a;
  a.g.apiBase = "ftp://x";
  auto bad = a.resolve();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "--api \"ftp://x\": must be a full http:// or https:// URL");
  ASSERT_NE(bad.error().as<exitError>(), nullptr);

  a.g.apiBase = "HTTP://127.0.0.1:9//";
  auto r = a.resolve();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->APIBase, "http://127.0.0.1:9");
  EXPECT_EQ(a.g.apiBase, "http://127.0.0.1:9");
  // After the first success the flags are no longer looked at, so even a value that was refused
  // before does no harm.
  a.g.apiBase = "ftp://ignored-once-resolved";
  auto again = a.resolve();
  ASSERT_TRUE(again);
  // Compares pointers: the second call must return the cached object itself, not an equal one.
  EXPECT_EQ(*again, *r);

  // An unknown profile is the resolver's error, unchanged.
  app b;
  b.g.profile = "nope";
  auto missing = b.resolve();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("no profile named \"nope\""));
  // No exitError inside: the resolver's error is passed on as it came, without an exit code
  // attached.
  EXPECT_EQ(missing.error().as<exitError>(), nullptr);
}

TEST(App, APIWithoutTokenAndTheTLSWarning) {
  ConfigDir dir;
  ScopedEnv noToken("VORN_TOKEN", nullptr), noInsecure("VORN_INSECURE", nullptr), noProfile("VORN_PROFILE", nullptr);
  Capture err;
  app a;
  a.errOut = err.file();
  a.g.apiBase = "http://127.0.0.1:9";
  auto none = a.api(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not logged in: run `vorn auth login` first");
  const auto* e = none.error().as<exitError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 3);
  // A refusal must leave no client behind, or the api(true) call below would get a cached result
  // instead of building one.
  EXPECT_FALSE(a.client);

  auto anon = a.api(true);
  ASSERT_TRUE(anon) << anon.error().text();
  EXPECT_EQ((*anon)->Token(), "");
  EXPECT_EQ((*anon)->UserAgent(), a.userAgent());
  EXPECT_EQ(err.text(), "");

  // Insecure from the flag, the environment or the profile: one warning per context.
  for (int source = 0; source < 3; source++) {
    SCOPED_TRACE(source);
    ConfigDir d2;
    std::optional<ScopedEnv> env;
    // Upper case on purpose: the variable's value is read without regard to case.
    if (source == 1) env.emplace("VORN_INSECURE", "TRUE");
    if (source == 2) d2.write(R"({"api_base": "http://127.0.0.1:9", "token": "t", "insecure": true})");
    Capture e2;
    app c;
    c.errOut = e2.file();
    // A token in each pass, so that api(false) cannot fail for want of one and hide the result
    // under test.
    c.g.token = "tok";
    c.g.insecure = source == 0;
    for (int i = 0; i < 3; i++) {
      // Asks with true, false, true for i = 0, 1, 2: the single warning has to hold across both
      // forms of the call.
      auto cl = c.api(i % 2 == 0);
      ASSERT_TRUE(cl) << cl.error().text();
      EXPECT_TRUE((*cl)->Insecure());
    }
    // The wording names --insecure whichever of the three sources turned verification off.
    EXPECT_EQ(e2.text(), "vorn: warning: TLS verification is off (--insecure)\n");
    EXPECT_TRUE(c.warned);
  }

  // A context that already warned (a batch line) stays silent.
  Capture e3;
  app d;
  d.errOut = e3.file();
  d.warned = true;
  d.g.token = "tok";
  d.g.insecure = true;
  ASSERT_TRUE(d.api(false));
  EXPECT_EQ(e3.text(), "");
}

TEST(App, SavedProfileIsCustomer) {
  ScopedEnv noToken("VORN_TOKEN", nullptr), noProfile("VORN_PROFILE", nullptr);
  struct C {
    std::string file;
    std::vector<std::string> args;
    const char* envToken;
    bool want;
  };
  // The default profile is a customer's, "ops" an operator's, and "unknown" has no operator field
  // at all. A missing field must not be taken for false, so that profile does not count as a
  // customer's.
  const std::string customer = R"({"api_base": "", "token": "t", "operator": false,
      "profiles": {"ops": {"api_base": "", "token": "o", "operator": true},
                   "cust": {"api_base": "", "token": "c", "operator": false},
                   "unknown": {"api_base": "", "token": "u"}}})";
  for (const auto& c : std::vector<C>{
           {customer, {}, nullptr, true},
           {customer, {"volume", "list"}, "env-token", false},  // VORN_TOKEN may be an operator's
           {customer, {"--token", "x"}, nullptr, false},        // so may a token flag
           {customer, {"--token=x"}, nullptr, false},
           {customer, {"--profile", "ops"}, nullptr, false},
           {customer, {"--profile=ops", "--profile", "cust"}, nullptr, true},  // the later one wins
           {customer, {"--profile", "cust", "--profile=ops"}, nullptr, false},
           {customer, {"--profile", "unknown"}, nullptr, false},  // role never recorded
           {customer, {"--profile", "missing"}, nullptr, false},  // resolution fails
           {customer, {"--profile"}, nullptr, true},               // no value: the default profile
           {R"({"api_base": "", "operator": false})", {}, nullptr, false},  // no token: source none
           {"", {}, nullptr, false},
           {"{not json", {}, nullptr, false},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ConfigDir dir;
    // An empty string stands for no profiles file at all, which is a different case from the
    // unreadable "{not json" row.
    if (!c.file.empty()) dir.write(c.file);
    ScopedEnv tok("VORN_TOKEN", c.envToken);
    app a;
    // Only the raw command line is set and a.g stays empty, because the answer has to be found
    // without parsed flags.
    a.rawArgs = c.args;
    EXPECT_EQ(a.savedProfileIsCustomer(), c.want);
  }
}

TEST(Confirm, YesPipeAndFiles) {
  // --yes: success without printing or reading.
  {
    Capture err;
    app a;
    a.errOut = err.file();
    // With no input stream a confirmation would normally be refused, so success here shows that
    // --yes is looked at before the input.
    a.in = nullptr;
    a.g.yes = true;
    EXPECT_TRUE(a.confirm("delete backups?"));
    EXPECT_EQ(err.text(), "");
  }
  // A pipe is not a terminal.
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A valid "yes" waits in the pipe and the write end is closed next, so code that read it by
    // mistake would succeed and fail the test rather than hang.
    ASSERT_EQ(::write(fds[1], "yes\n", 4), 4);
    ::close(fds[1]);
    // The stream takes over fds[0], so fclose below closes the descriptor too.
    std::FILE* in = ::fdopen(fds[0], "r");
    Capture err;
    app a;
    a.errOut = err.file();
    a.in = in;
    auto st = a.confirm("delete backups?");
    // Closed before the assertions, because a failed ASSERT returns from the test at once and
    // would leak the stream.
    std::fclose(in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "delete backups? (add --yes to confirm non-interactively)");
    ASSERT_NE(st.error().as<exitError>(), nullptr);
    EXPECT_EQ(st.error().as<exitError>()->code, 5);
    EXPECT_EQ(err.text(), "");
  }
  // Neither is text in memory, nor a regular file.
  {
    char buf[] = "y\n";
    // A memory stream has no file descriptor behind it, so the terminal check must cope with that
    // as well as with a null pointer.
    std::FILE* mem = ::fmemopen(buf, 2, "r");
    EXPECT_FALSE(isTerminal(mem));
    std::fclose(mem);
    std::FILE* file = std::fopen("/etc/hostname", "r");
    // Not each system has this file; without it the regular-file check is left out.
    if (file) {
      EXPECT_FALSE(isTerminal(file));
      std::fclose(file);
    }
    EXPECT_FALSE(isTerminal(nullptr));
  }
  // Character devices that are no terminal: refused without a question,
  // and nothing read (/dev/zero would never end a line).
  for (const char* device : {"/dev/null", "/dev/zero"}) {
    SCOPED_TRACE(device);
    std::FILE* in = std::fopen(device, "r");
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(isTerminal(in));
    Capture err;
    app a;
    a.errOut = err.file();
    a.in = in;
    auto st = a.confirm("go?");
    // Has to come before fclose, after which the stream may not be used.
    EXPECT_EQ(std::ftell(in), 0);
    std::fclose(in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "go? (add --yes to confirm non-interactively)");
    EXPECT_EQ(err.text(), "");
  }
}

// An answer line is read up to a bound: endless input ends there.
TEST(Confirm, AnswerLinesAreBounded) {
  std::FILE* zero = std::fopen("/dev/zero", "r");
  ASSERT_NE(zero, nullptr);
  AnswerLine line = readAnswerLine(zero);
  std::fclose(zero);
  EXPECT_FALSE(line.whole);
  // Built with a count because the expected text is all NUL bytes, which a plain literal
  // conversion would cut to nothing. No newline arrives before the bound, so the line is reported
  // as not whole.
  EXPECT_EQ(line.text, std::string(kAnswerLineMax, '\0'));

  // A line of exactly the maximum length is still whole, as its newline is not counted and is
  // consumed: the next read starts at "rest". That one ends at the end of input without a newline
  // and is whole too.
  std::string exact = std::string(kAnswerLineMax, 'y') + "\nrest";
  std::FILE* mem = ::fmemopen(exact.data(), exact.size(), "r");
  line = readAnswerLine(mem);
  EXPECT_TRUE(line.whole);
  EXPECT_EQ(line.text.size(), kAnswerLineMax);
  line = readAnswerLine(mem);
  EXPECT_TRUE(line.whole);
  EXPECT_EQ(line.text, "rest");
  std::fclose(mem);
}

TEST(Confirm, AnswersAtATerminal) {
  struct C {
    std::string typed;
    bool agreed;
  };
  // Only the first word counts, in any case and with blanks or tabs around it: "yes please"
  // agrees, while "ye" and "yess" do not. An empty line takes the default, which is no.
  for (const auto& c : std::vector<C>{{"Y\n", true},
                                      {"y\n", true},
                                      {"  yes  \n", true},
                                      {"YES\n", true},
                                      {"yes please\n", true},
                                      {"\tyes\tplease\n", true},
                                      {"n\n", false},
                                      {"\n", false},
                                      {"no\n", false},
                                      {"yess\n", false},
                                      {"ye\n", false}}) {
    SCOPED_TRACE(c.typed);
    int master = -1, slave = -1;
    // The master end plays the keyboard and the slave end is the terminal that confirm() reads.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Typed ahead of the question: the line, ended by its newline, waits in the terminal's input
    // queue, so one thread can do both sides without blocking.
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    std::FILE* in = ::fdopen(slave, "r");
    ASSERT_TRUE(isTerminal(in));
    Capture err;
    app a;
    a.errOut = err.file();
    a.in = in;
    auto st = a.confirm("delete backups?");
    EXPECT_EQ(err.text(), "delete backups? [y/N] ");
    if (c.agreed) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      // A refusal at the terminal has its own text but shares exit code 5 with the case where no
      // terminal is there.
      EXPECT_EQ(st.error().text(), "cancelled");
      EXPECT_EQ(st.error().as<exitError>()->code, 5);
    }
    // Closes the slave descriptor along with the stream; the master was never wrapped and is
    // closed by hand.
    std::fclose(in);
    ::close(master);
  }
}

TEST(Root, GlobalFlagsAndChildren) {
  app a;
  auto root = newRoot(a);
  EXPECT_EQ(root->use, "vorn");
  // The root has no handler of its own, so a bare `vorn` ends in the help text.
  EXPECT_FALSE(root->runnable());
  std::vector<std::string> names;
  // Joins name and shorthand with a slash, so a flag without a shorthand ends in one, as
  // "profile/". The comparison covers the order of the flags too.
  for (command::Flag* f : root->persistentFlags().all()) names.push_back(f->name() + "/" + f->shorthand());
  EXPECT_EQ(names, (std::vector<std::string>{"profile/", "api/", "token/", "ca-cert/", "insecure/", "output/o",
                                             "quiet/q", "yes/y"}));
  // The default is already in the context before anything is parsed: the globals field starts
  // empty, and building the root puts "table" there.
  EXPECT_EQ(a.g.output, "table");
  std::string help = root->helpString();
  EXPECT_THAT(help, HasSubstr("  -o, --output string    output format: table, json or plain (default \"table\")\n"));
  EXPECT_THAT(help, HasSubstr("Examples:\n  vorn auth login\n  vorn volume list -o json\n"));
  EXPECT_THAT(help, HasSubstr("0  ok"));
  EXPECT_THAT(help, HasSubstr("VORN_CONFIG_DIR"));
  EXPECT_THAT(help, HasSubstr("https://api.vornvale.io"));
}

}  // namespace
}  // namespace vorn::cmd
