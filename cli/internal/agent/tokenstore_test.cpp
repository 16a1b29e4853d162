/*
 * Checks how a saved sign-in is encoded, stored and restored, using real files in a fresh folder
 * under /tmp and a fake keychain program copied into that folder. Tests steer the fake by writing
 * its mode file, then read its item list and logs to see what the store asked of it. Further tests
 * cover the folder rules and the command-line profile, one of them against a forked second writer.
 * Derived fixtures must run TempFolder's SetUp first, because the paths they hand out start with
 * the folder it creates. Environment changes go through Env, since they would otherwise leak into
 * later tests of the process.
 */
#include "cli/internal/agent/tokenstore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/internal/config/config.hpp"
#include "cli/internal/config/update.hpp"
#include "cli/internal/sys/file.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A failed assertion leaves only this helper, not the calling test, which runs on with the failure
// recorded.
void spit(const std::string& path, const std::string& data, mode_t mode = 0600) {
  ASSERT_TRUE(sys::writeFileAtomic(path, data, mode));
}

// Returns 0 when stat fails. The mask drops the file type bits, so a regular file's 0100600
// compares equal to 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string hex(std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned because a negative char would index before the table. For
  // example, 'v' is 0x76 and becomes "76".
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Sets environment variables for one test and puts them back afterwards.
class Env {
 public:
  // A null value unsets the variable. Only the first change of a name records the old value, so
  // setting it twice in one test still restores what was there before the test.
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name);
      // The old value is copied at once, because the pointer from getenv may no longer be valid
      // after the variable is changed.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  // nullopt marks a variable that did not exist; the destructor then unsets it instead of leaving
  // it set but empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

SavedToken sample(std::string token = "vt_desktop_1", int64_t id = 7) {
  return SavedToken{
      .Token = std::move(token),
      .TokenID = id,
      .Email = "Ann@Example.com",
      .Tenant = "Ann's <tenant> & co",
      .IsAdmin = true,
      .APIBase = "https://api.example.com",
      .Expires = "2030-01-08T00:00:00Z",
      .CACert = "",
  };
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vorn-tokenstore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  std::string dir;
};

// ---------------------------------------------------------------- saved token

TEST(SavedTokenJSON, KeysInOrderCACertOnlyWhenSet) {
  SavedToken t = sample();
  EXPECT_EQ(encodeSavedToken(t),
            R"({"token":"vt_desktop_1","token_id":7,"email":"Ann@Example.com","tenant":"Ann's \u003ctenant\u003e \u0026 co",)"
            R"("is_admin":true,"api":"https://api.example.com","expires_at":"2030-01-08T00:00:00Z"})");
  t.CACert = "/etc/ca.pem";
  EXPECT_TRUE(encodeSavedToken(t).ends_with(R"("expires_at":"2030-01-08T00:00:00Z","ca_cert":"/etc/ca.pem"})"));
  auto back = decodeSavedToken(encodeSavedToken(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

// A wrong type costs only its own key: the string "true" is not a boolean and gives false, a
// numeric token reads as empty, and the keys around them still load. The fraction of 12.9 is cut
// off, giving 12, and the unknown key "extra" is ignored.
TEST(SavedTokenJSON, ReadsLeniently) {
  struct Case {
    std::string in;
    SavedToken want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"null", {}},
           {"{}", {}},
           {R"({"token":"t","token_id":12.9,"is_admin":"true","extra":[1]})", {.Token = "t", .TokenID = 12}},
           {R"({"token":5,"email":"e","tenant":null,"api":"a","expires_at":"x"})",
            {.Email = "e", .APIBase = "a", .Expires = "x"}},
       }) {
    auto got = decodeSavedToken(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Not a token: the error never repeats the content (it may be a secret).
  for (std::string bad : {"vt_secret_text", "[\"vt_secret\"]", "\"vt_secret\"", ""}) {
    // Valid JSON is not enough: an array and a bare string are refused just like plain text.
    auto got = decodeSavedToken(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text().find("vt_secret"), std::string::npos);
  }
}

// ---------------------------------------------------------------- file store

TEST_F(TempFolder, FileStoreRoundTripAndPrivateFolder) {
  // Both a and b are missing here, so Load and Clear first run without even a parent folder, and
  // Save then has two levels to create.
  FileStore f(path("a/b/desktop-token.json"));
  EXPECT_FALSE(f.exists());
  auto none = f.Load();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Token.empty());
  EXPECT_TRUE(f.Clear());  // nothing to remove

  ASSERT_TRUE(f.Save(sample()));
  EXPECT_EQ(modeOf(f.Path), 0600u);
  EXPECT_EQ(modeOf(path("a/b")), 0700u);
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(slurp(f.Path), encodeSavedToken(sample()));
  auto back = f.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());

  ASSERT_TRUE(f.Clear());
  EXPECT_FALSE(f.exists());
}

TEST_F(TempFolder, FileStoreForcesMode0600OverAnOlderFile) {
  FileStore f(path("desktop-token.json"));
  spit(f.Path, "{}", 0644);
  // Confirms that the file starts out readable by others; were it already 0600, the check after
  // Save would prove nothing.
  ASSERT_EQ(modeOf(f.Path), 0644u);
  ASSERT_TRUE(f.Save(sample()));
  EXPECT_EQ(modeOf(f.Path), 0600u);
  // Replaced, not written through: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(TempFolder, FileStoreErrors) {
  FileStore f(path("desktop-token.json"));
  spit(f.Path, "vt_not_json");
  auto bad = f.Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), f.Path + ": the saved token is not valid JSON");

  // A folder in the file's place: neither read nor removed.
  FileStore folder(dir);
  // Only a missing file counts as an empty token or a finished delete, so a folder at the path
  // must surface as an error from both calls.
  EXPECT_FALSE(folder.Load());
  EXPECT_FALSE(folder.Clear());
}

// ---------------------------------------------------------------- keychain store

// A KeyringStore driving the fake keychain tool, which keeps its state beside itself.
class Keychain : public TempFolder {
 protected:
  // The tool is copied for each test so that items, mode and logs never carry over from another
  // one. The base SetUp must come first: until it has run, dir is empty and path() would point at
  // the file system's root.
  void SetUp() override {
    TempFolder::SetUp();
    fs::copy_file(std::string(VORN_SOURCE_DIR) + "/tests/agent_session_e2e/fake-security", path("security"));
    store.Security = path("security");
    store.fallback.Path = path("config/desktop-token.json");
    store.Log = [this](const std::string& n) { notices.push_back(n); };
  }
  // The mode stays in force for every later call of the tool until it is written again.
  void mode(const std::string& words) { spit(path("security-mode"), words); }
  std::string items() { return slurp(path("security-items")); }
  std::string argvLog() { return slurp(path("security-argv.log")); }
  // Plants an item without going through Save, which allows secrets that Save would not produce.
  // It replaces the whole item list with one line: service, account and the secret in hexadecimal,
  // separated by tabs.
  void putItem(const std::string& secret) {
    spit(path("security-items"), std::string(KeyringStore::kService) + "\tdesktop\t" + hex(secret) + "\n");
  }

  KeyringStore store;
  std::vector<std::string> notices;
};

TEST_F(Keychain, SaveWritesTheItemThroughStdinAndNoFile) {
  ASSERT_TRUE(store.Save(sample()));
  EXPECT_FALSE(store.fallback.exists());
  EXPECT_TRUE(notices.empty());
  const std::string json = encodeSavedToken(sample());
  EXPECT_EQ(items(), "io.vornvale.Token\tdesktop\t" + hex(json) + "\n");

  // The secret never reaches an argument list, in any form.
  std::string argv = argvLog();
  EXPECT_EQ(argv.find("vt_desktop_1"), std::string::npos) << argv;
  EXPECT_EQ(argv.find(hex("vt_desktop_1")), std::string::npos) << argv;
  // With -i the tool reads its commands from standard input, so this is all that the argument list
  // shows of a save.
  EXPECT_NE(argv.find("security -i\n"), std::string::npos) << argv;
  // The -X option takes the secret in hexadecimal, so the quotes and spaces of the JSON need no
  // quoting on the command line read from standard input. The -U option updates an item that
  // already exists.
  EXPECT_EQ(slurp(path("security-stdin.log")),
            "add-generic-password -U -s io.vornvale.Token -a desktop -X " + hex(json) + "\n");

  auto back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
  EXPECT_NE(argvLog().find("security find-generic-password -s io.vornvale.Token -a desktop -w\n"), std::string::npos);
}

TEST_F(Keychain, SuccessfulSaveRemovesAnOldTokenFile) {
  ASSERT_TRUE(store.fallback.Save(sample("vt_old", 1)));
  ASSERT_TRUE(store.Save(sample()));
  // The file has to go because a present file wins: had it stayed, the Load below would return
  // "vt_old".
  EXPECT_FALSE(store.fallback.exists());
  EXPECT_EQ(store.Load()->Token, "vt_desktop_1");
}

TEST_F(Keychain, ItemWithNonASCIITextReadsBack) {
  SavedToken t = sample();
  t.Email = "zoë@example.com";  // the tool prints such a secret in hexadecimal
  ASSERT_TRUE(store.Save(t));
  // The message operand is evaluated only when the check fails, so notices[0] is not touched while
  // the list is empty. No notice also means that Save did not resort to the file.
  EXPECT_TRUE(notices.empty()) << notices[0];
  EXPECT_EQ(*store.Load(), t);
}

TEST_F(Keychain, RefusedWritesGoToA0600FileWithANotice) {
  struct Case {
    std::string mode, notice;
  };
  // In the first case the tool's exit status reports the refusal. The second notice comes from
  // finding that the token was not kept, so a save is not judged by the exit status alone.
  for (const auto& c : std::initializer_list<Case>{
           {"refuse-add",
            "no keyring (security add-generic-password: exit status 36); the token is kept in a 0600 file instead"},
           {"silent-add",
            "no keyring (security add-generic-password: the keychain did not keep the token); the token is kept in a "
            "0600 file instead"},
       }) {
    SCOPED_TRACE(c.mode);
    // Each case starts without folder and item, so the modes checked below belong to a folder and
    // a file that this Save created.
    fs::remove_all(path("config"));
    fs::remove(path("security-items"));
    notices.clear();
    mode(c.mode);
    // Save still reports success, because the token was stored, only elsewhere; the notice is the
    // sole sign of the refusal.
    ASSERT_TRUE(store.Save(sample()));
    ASSERT_EQ(notices, std::vector<std::string>{c.notice});
    EXPECT_EQ(modeOf(store.fallback.Path), 0600u);
    EXPECT_EQ(modeOf(path("config")), 0700u);
    EXPECT_EQ(slurp(store.fallback.Path), encodeSavedToken(sample()));
    auto back = store.Load();  // no item: the file, without a notice
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());
    EXPECT_EQ(notices.size(), 1u);
  }
}

TEST_F(Keychain, AFileWrittenAfterARefusedSaveWinsOverTheOlderItem) {
  ASSERT_TRUE(store.Save(sample("vt_first", 1)));
  // Only adding is refused from here on. The item with "vt_first" stays readable, so Load has two
  // candidates and must choose the file.
  mode("refuse-add");
  ASSERT_TRUE(store.Save(sample("vt_second", 2)));
  // The keychain still holds the first token (revoked by now, after a renewal).
  EXPECT_NE(items().find(hex("vt_first")), std::string::npos);
  auto back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "vt_second");
}

TEST_F(Keychain, UnusableKeychainFallsBackToTheFile) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cause;
  };
  // The order of the cases matters: the second one points the store at a tool that does not exist
  // and nothing points it back, so a case added after it would have to restore the path.
  for (const auto& c : std::initializer_list<Case>{
           {"locked", [&] { mode("locked"); },
            "security: find-generic-password: User interaction is not allowed."},
           {"missing tool", [&] { store.Security = path("no-such-tool"); },
            path("no-such-tool") + ": No such file or directory"},
       }) {
    SCOPED_TRACE(c.name);
    notices.clear();
    c.arrange();
    // Written through the fallback directly, so that the only notice recorded is the one from
    // Load.
    ASSERT_TRUE(store.fallback.Save(sample()));
    auto got = store.Load();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sample());
    EXPECT_EQ(notices, std::vector<std::string>{"no keyring (" + c.cause + "); using the token file"});
    ASSERT_TRUE(store.fallback.Clear());
    // With the keychain unusable and the file gone, the answer is an empty token and not an error,
    // the same as when nobody has signed in.
    auto none = store.Load();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Token.empty());
  }
}

TEST_F(Keychain, ClearRemovesItemAndFile) {
  ASSERT_TRUE(store.Save(sample()));
  ASSERT_TRUE(store.fallback.Save(sample("vt_other", 2)));  // as left by an earlier refusal
  ASSERT_TRUE(store.Clear());
  EXPECT_EQ(items(), "");
  EXPECT_FALSE(store.fallback.exists());
  EXPECT_TRUE(notices.empty());
  // The delete now finds no item, an outcome that must count as success and not as a refusal.
  ASSERT_TRUE(store.Clear());  // nothing left: still fine, no notice
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(store.Load()->Token.empty());
}

TEST_F(Keychain, RefusedDeleteLeavesAFileThatRestoresNothing) {
  ASSERT_TRUE(store.Save(sample()));
  mode("refuse-delete");
  // Clear succeeds although the item survives, because the file it leaves holds an empty token.
  // That file wins in the Load below, so the surviving "vt_desktop_1" is not restored.
  ASSERT_TRUE(store.Clear());
  EXPECT_EQ(notices, std::vector<std::string>{
                         "keyring delete: security: SecKeychainItemDelete: User interaction is not allowed."});
  EXPECT_NE(items().find(hex("vt_desktop_1")), std::string::npos);  // the item is still there
  EXPECT_EQ(modeOf(store.fallback.Path), 0600u);
  auto got = store.Load();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Token.empty());
}

TEST_F(Keychain, ItemThatIsNotJSONIsAnError) {
  // The keychain answers normally here, so the bad content is reported as an error. The text has
  // no path in front, unlike the file store's.
  putItem("vt_plain_secret");
  auto got = store.Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the saved token is not valid JSON");
}

TEST(NewKeyringStore, UsesTheSystemToolAndTheConfigFolder) {
  Env env;
  env.set("VORNVALE_CONFIG_DIR", "/srv/vv");
  // Unset so that a value from the surrounding shell cannot change the expected path.
  env.set("VORNVALE_SYSTEM_ROOT", nullptr);
  auto s = NewKeyringStore();
  EXPECT_EQ(s->Security, "/usr/bin/security");
  EXPECT_EQ(s->fallback.Path, "/srv/vv/desktop-token.json");
  EXPECT_FALSE(s->Log);
  env.set("VORNVALE_SYSTEM_ROOT", "/tmp/fake-mac/");
  // A new store sees the changed root, so the variable is read at each call. The root's trailing
  // slash is not doubled in the joined path.
  EXPECT_EQ(NewKeyringStore()->Security, "/tmp/fake-mac/usr/bin/security");
}

// ---------------------------------------------------------------- folders

TEST(ConfigDir, Rules) {
  struct Case {
    const char *vornvale, *xdg, *home;
    std::string want;
  };
  // The rows go down the order of precedence. VORNVALE_CONFIG_DIR is taken without "vornvale"
  // being appended, and a relative path in it keeps its form, trailing slash included.
  for (const auto& c : std::initializer_list<Case>{
           {"/srv/vv", "/x", "/h", "/srv/vv"},
           {"rel/dir/", "/x", "/h", "rel/dir/"},  // used as it is
           {"", "/x/cfg", "/h", "/x/cfg/vornvale"},
           {nullptr, "", "/home/ann", "/home/ann/.config/vornvale"},
           {nullptr, nullptr, "", ".config/vornvale"},
           {nullptr, nullptr, nullptr, ".config/vornvale"},
       }) {
    // Created inside the loop, so each row's variables are restored before the next row sets its
    // own.
    Env env;
    env.set("VORNVALE_CONFIG_DIR", c.vornvale);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(ConfigDir(), c.want);
  }
}

// ---------------------------------------------------------------- command-line profile

class CLIProfile : public TempFolder {
 protected:
  // Points the configuration at the temporary folder, which keeps the tests away from the profiles
  // of the user running them.
  void SetUp() override {
    TempFolder::SetUp();
    env.set("VORN_CONFIG_DIR", path("vorn").c_str());
  }
  // Uses EXPECT because the ASSERT macros work only in functions returning void. After a failed
  // read the caller gets an empty file, so its own checks fail instead of dereferencing an error.
  config::File load() {
    auto f = config::Load();
    EXPECT_TRUE(f) << f.error().text();
    return f.value_or(config::File{});
  }
  Env env;
};

// Compares the exact bytes: settings that were not given are absent, while the operator flag is
// written even when false, since it is an optional value that has been set.
TEST_F(CLIProfile, NoProfilesFileWritesTheTopLevelProfile) {
  auto name = writeCLIProfile("https://api.example.com", "vt_cli", "ann@example.com", false, "");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "default");
  EXPECT_EQ(slurp(config::Path()),
            "{\n  \"api_base\": \"https://api.example.com\",\n  \"token\": \"vt_cli\",\n"
            "  \"email\": \"ann@example.com\",\n  \"operator\": false\n}\n");
  EXPECT_EQ(modeOf(config::Path()), 0600u);
}

TEST_F(CLIProfile, ChoosesDefaultOrDesktop) {
  struct Case {
    std::string name;
    config::File before;
    std::string want;
  };
  config::Profile other{.APIBase = "https://old", .Token = "vt_other", .Email = "bob@example.com"};
  // Holding the same token is enough to make the top level this sign-in's own, even though its API
  // base differs and it has no e-mail.
  config::Profile sameToken{.APIBase = "https://old", .Token = "vt_cli", .DownloadBase = "https://dl", .Insecure = true};
  config::Profile emptyToken{.APIBase = "https://old", .CACert = "/ca.pem", .UpdateKey = "RWkey"};
  for (const auto& c : std::initializer_list<Case>{
           {"top level holds another token", {other}, "desktop"},
           {"top level holds this token", {sameToken}, "default"},
           {"top level signed out", {emptyToken}, "default"},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::Save(c.before));
    auto name = writeCLIProfile("https://api.example.com", "vt_cli", "ann@example.com", true, "");
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, c.want);
    config::File after = load();
    config::Profile written = after.Get(c.want).value();
    // The baseline for the untouched settings: the earlier top level when that is rewritten, or a
    // blank profile when "desktop" is newly created.
    config::Profile was = c.want == "default" ? static_cast<const config::Profile&>(c.before) : config::Profile{};
    EXPECT_EQ(written.APIBase, "https://api.example.com");
    EXPECT_EQ(written.Token, "vt_cli");
    EXPECT_EQ(written.Email, "ann@example.com");
    EXPECT_EQ(written.Operator, std::optional<bool>(true));
    // Everything else stays as it was.
    EXPECT_EQ(written.CACert, was.CACert);
    EXPECT_EQ(written.DownloadBase, was.DownloadBase);
    EXPECT_EQ(written.Insecure, was.Insecure);
    EXPECT_EQ(written.UpdateKey, was.UpdateKey);
    if (c.want == "desktop") {
      EXPECT_EQ(after.Current, "desktop");
      // The other account's top-level profile must survive unchanged; only the current selection
      // moves to "desktop".
      EXPECT_EQ(static_cast<const config::Profile&>(after), static_cast<const config::Profile&>(c.before));
    } else {
      EXPECT_EQ(after.Current, "");
      EXPECT_TRUE(after.Profiles.empty());
    }
  }
}

TEST_F(CLIProfile, CAPathSetOnlyWhenGiven) {
  config::File f;
  f.Profiles["desktop"] = config::Profile{.APIBase = "x", .Token = "old", .CACert = "/keep.pem"};
  // A foreign token at the top level steers both writes below to the existing "desktop" profile,
  // whose own token does not affect the choice.
  f.Token = "vt_someone_else";
  ASSERT_TRUE(config::Save(f));
  ASSERT_EQ(*writeCLIProfile("https://a", "vt_cli", "e", false, ""), "desktop");
  EXPECT_EQ(load().Profiles["desktop"].CACert, "/keep.pem");
  ASSERT_EQ(*writeCLIProfile("https://a", "vt_cli2", "e", false, "/new.pem"), "desktop");
  EXPECT_EQ(load().Profiles["desktop"].CACert, "/new.pem");
}

TEST_F(CLIProfile, AProfilesFileOpenToOthersIsRefused) {
  ASSERT_TRUE(config::Save(config::File{}));
  ::chmod(config::Path().c_str(), 0644);
  // The change has to read the existing file first, so the refusal to read one that others can
  // open stops the write too.
  auto refused = writeCLIProfile("https://a", "t", "e", false, "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("refusing to read"), std::string::npos);
}

// The agent's sign-in written while the command-line client writes the same
// file (another process): neither loses what the other saved.
TEST_F(CLIProfile, WritesInterleavedWithTheCommandLineLoseNothing) {
  constexpr int kEach = 30;
  pid_t cli = fork();
  // The child leaves through _exit on both paths, so it never returns into the test framework,
  // runs TearDown on the shared folder or flushes buffers copied from the parent.
  if (cli == 0) {
    for (int i = 0; i < kEach; ++i) {
      auto r = config::Update([i](config::File& f) {
        // Each round adds a name of its own, so an update overwritten by the other process shows
        // up as a missing profile.
        f.Profiles["cli-" + std::to_string(i)] = config::Profile{.APIBase = "https://cli.example"};
        return sys::Status{};
      });
      if (!r) _exit(1);
    }
    _exit(0);
  }
  ASSERT_GT(cli, 0);
  // The first write fills the empty top level and later ones find their own token there, so all of
  // them go to the same profile. The alternating operator flag makes each write a real change.
  for (int i = 0; i < kEach; ++i)
    ASSERT_TRUE(writeCLIProfile("https://a", "vt_cli", "ann@example.com", i % 2 == 0, ""));
  int st = 0;
  // The child must be finished before the file is read, or profiles it has yet to write would look
  // lost.
  ASSERT_EQ(::waitpid(cli, &st, 0), cli);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  config::File f = load();
  for (int i = 0; i < kEach; ++i) EXPECT_TRUE(f.Profiles.contains("cli-" + std::to_string(i))) << "cli-" << i;
  EXPECT_EQ(f.Token, "vt_cli");
}

}  // namespace
}  // namespace vorn::agent
