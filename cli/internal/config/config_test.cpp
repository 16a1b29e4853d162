/*
 * Pins down the profiles file by running the config functions on a real folder in the temporary
 * directory: the bytes written, what is accepted when read, file and folder modes, how the
 * effective profile is chosen, and how writers at once behave. The fixture points VORN_CONFIG_DIR
 * at a fresh path, so Save, Load, Update and Remove work there, and tests compare the raw bytes or
 * modes on disk with what the calls report. Table tests run a list of cases through one loop, and
 * the last tests add forked processes, threads and a lock held by hand. The environment and the
 * lock wait settings are shared by the whole process, so a test that changes them has to put them
 * back.
 */
#include "cli/internal/config/config.hpp"
#include "cli/internal/config/update.hpp"
#include "cli/internal/sys/file.hpp"
#include "tests/support/scoped.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace vorn;
using config::File;
using config::Profile;
namespace fs = std::filesystem;

namespace {

// Every variable the fixture clears before a test and restores after it. HOME is here because
// Dir() falls back to it. A variable the config code starts to read belongs in this list too, or
// the value in a developer's shell would change the results.
const char* const kEnvVars[] = {"VORN_CONFIG_DIR", "VORN_PROFILE", "VORN_API_BASE", "VORN_TOKEN",
                                "VORN_CA_CERT",    "VORN_INSECURE", "VORN_DOWNLOAD_BASE", "HOME"};

// Each test gets its own config folder and a clean VORN_* environment.
class Config : public ::testing::Test {
 protected:
  // Made by mkdtemp and deleted whole in TearDown. Files that must lie outside the config folder,
  // such as a key file or a link's target, go directly under it.
  std::string root;
  // Not created by SetUp, so a test can see a missing folder and check the mode Save gives a new
  // one. Tests that place files there by hand create it first.
  std::string dir;
  // nullopt records that the variable was not set, so TearDown can unset it again rather than
  // leave it set but empty.
  std::map<std::string, std::optional<std::string>> saved;

  void SetUp() override {
    for (const char* v : kEnvVars) {
      const char* old = getenv(v);
      saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(v);
    }
    // mkdtemp replaces the X's in place, so it needs a writable string of its own. VORN_CONFIG_DIR
    // is set only after the loop above, which would otherwise clear it.
    std::string t = (fs::temp_directory_path() / "vorn-config-XXXXXX").string();
    root = mkdtemp(t.data());
    dir = root + "/cfg";
    setenv("VORN_CONFIG_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    // The overload taking an error_code keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Follows dir, not the environment: after a test points VORN_CONFIG_DIR elsewhere, this still
  // names the file in the first folder.
  std::string path() const { return dir + "/config"; }

  // Writes the file without Save, so a test can have bytes and modes that Save would not produce.
  // A failed ASSERT in here ends only this helper, not the test that called it.
  void writeRaw(const std::string& content, mode_t mode = 0600) {
    fs::create_directories(dir);
    unlink(path().c_str());  // a previous mode may not let its owner write (when not root)
    int fd = open(path().c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The mode given to open is cut by the umask; fchmod sets exactly the one asked for, such as
    // 0666.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
};

// A missing file reads as an empty string, so a comparison with non-empty text also proves that
// the file exists.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// stat follows links, so a linked path gives the mode of its target. The mask keeps the set-id and
// sticky bits too, so a stray one makes a comparison with 0600 fail.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each variable set while it lives.
struct EnvSet {
  // A list builds each element in place and does not move it afterwards, so ScopedEnv needs to be
  // neither copyable nor movable.
  std::list<testsupport::ScopedEnv> vars;
  explicit EnvSet(const std::map<std::string, std::string>& set) {
    for (auto& [k, v] : set) vars.emplace_back(k, v.c_str());
  }
};

}  // namespace

TEST_F(Config, GoldenFile) {
  File f;
  f.APIBase = "https://manager.example/api?a=1&b=<2>";
  f.Token = "tok-top";
  f.DownloadBase = "https://dl.example/dl";
  f.CACert = "/etc/ssl/corp.pem";
  f.Insecure = true;
  f.UpdateKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  f.Email = "ann@example.com";
  f.Operator = true;
  f.Current = "lab";
  // Operator is false here and still appears in the output, while Insecure, also false, does not:
  // only the optional can tell "recorded as false" from "never recorded".
  f.Profiles["lab"] = Profile{.APIBase = "https://lab.example", .Token = "t\"lab\\", .Operator = false};
  f.Profiles["Zeta"] = Profile{.APIBase = "", .Email = "z\u00e9@example.com"};
  // Put into the map directly, because Set("default") would go to the top-level profile. Such an
  // entry must survive a save and a load as ordinary data, apart from the top-level settings.
  f.Profiles["default"] = Profile{.APIBase = "https://shadow.example"};
  f.Profiles["\u00e9t\u00e9"] = Profile{.CACert = "/x\ty"};
  ASSERT_TRUE(config::Save(f));

  const std::string want = R"({
  "api_base": "https://manager.example/api?a=1\u0026b=\u003c2\u003e",
  "token": "tok-top",
  "download_base": "https://dl.example/dl",
  "ca_cert": "/etc/ssl/corp.pem",
  "insecure": true,
  "update_pubkey": "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3",
  "email": "ann@example.com",
  "operator": true,
  "current_profile": "lab",
  "profiles": {
    "Zeta": {
      "api_base": "",
      "email": "zé@example.com"
    },
    "default": {
      "api_base": "https://shadow.example"
    },
    "lab": {
      "api_base": "https://lab.example",
      "token": "t\"lab\\",
      "operator": false
    },
    "été": {
      "api_base": "",
      "ca_cert": "/x\ty"
    }
  }
}
)";
  EXPECT_EQ(slurp(path()), want);

  // The round trip compares all fields, so a key that is written but not read back, or the
  // reverse, fails here even if the bytes above match.
  auto back = config::Load();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, f);
}

TEST_F(Config, MinimalFiles) {
  // Each row sets at most one thing, to show which keys disappear when they hold nothing. api_base
  // stays even when empty, also inside a named profile, so the smallest file is still an object
  // with one key.
  struct {
    const char* name;
    File f;
    std::string want;
  } cases[] = {
      {"empty", File{}, "{\n  \"api_base\": \"\"\n}\n"},
      {"insecure false and no operator are left out",
       [] {
         File f;
         f.APIBase = "https://a";
         f.Insecure = false;
         return f;
       }(),
       "{\n  \"api_base\": \"https://a\"\n}\n"},
      {"operator recorded as false",
       [] {
         File f;
         f.Operator = false;
         return f;
       }(),
       "{\n  \"api_base\": \"\",\n  \"operator\": false\n}\n"},
      {"empty profile map left out",
       [] {
         File f;
         f.Current = "x";
         return f;
       }(),
       "{\n  \"api_base\": \"\",\n  \"current_profile\": \"x\"\n}\n"},
      {"empty named profile",
       [] {
         File f;
         f.Profiles["p"] = Profile{};
         return f;
       }(),
       "{\n  \"api_base\": \"\",\n  \"profiles\": {\n    \"p\": {\n      \"api_base\": \"\"\n    }\n  }\n}\n"},
  };
  // Encode is checked first and Save second, so a failure tells whether the text or the writing of
  // it is wrong. The rows share one path, and each save must fully replace the longer or shorter
  // file before it.
  for (auto& c : cases) {
    EXPECT_EQ(config::Encode(c.f), c.want) << c.name;
    ASSERT_TRUE(config::Save(c.f)) << c.name;
    EXPECT_EQ(slurp(path()), c.want) << c.name;
  }
}

TEST_F(Config, LenientReading) {
  struct {
    const char* name;
    std::string json;
    File want;
  } cases[] = {
      {"keys in any order, unknown keys ignored",
       R"({"zzz": [1, {"a": 2}], "token": "t", "api_base": "https://a", "current_profile": "p",
           "profiles": {"p": {"email": "e", "extra": true, "api_base": "https://p"}}})",
       [] {
         File f;
         f.APIBase = "https://a";
         f.Token = "t";
         f.Current = "p";
         f.Profiles["p"] = Profile{.APIBase = "https://p", .Email = "e"};
         return f;
       }()},
      {"null reads as absent", R"({"token": null, "insecure": null, "profiles": {"p": null, "q": {"operator": null}}})",
       [] {
         // A profile whose value is null is kept as an empty profile; its name does not vanish
         // from the map.
         File f;
         f.Profiles["p"] = Profile{};
         f.Profiles["q"] = Profile{};
         return f;
       }()},
      {"booleans", R"({"insecure": true, "operator": false})",
       [] {
         File f;
         f.Insecure = true;
         f.Operator = false;
         return f;
       }()},
      {"null document", "null", File{}},
      {"escapes and invalid UTF-8", "{\"token\": \"a\\u0026b\", \"email\": \"x\xff\"}",
       [] {
         File f;
         f.Token = "a&b";
         // The lone byte 0xFF is not valid UTF-8. It is read as U+FFFD, whose UTF-8 form is EF BF
         // BD, instead of making the whole file unreadable.
         f.Email = "x\xEF\xBF\xBD";
         return f;
       }()},
      {"later duplicate wins", R"({"token": "one", "token": "two"})",
       [] {
         File f;
         f.Token = "two";
         return f;
       }()},
  };
  // Decode works on bytes alone, so the path here need not exist; it would only show up in an
  // error text.
  for (auto& c : cases) {
    auto f = config::Decode(c.json, "/p/config");
    ASSERT_TRUE(f) << c.name << ": " << f.error().text();
    EXPECT_EQ(*f, c.want) << c.name;
  }
}

TEST_F(Config, InvalidJSON) {
  struct {
    std::string content;
    // Compared as a prefix after the file's path, since the parser's own wording follows in the
    // first rows. The type errors spell out their full text, with a dotted path such as
    // profiles.work.operator leading to the key at fault.
    std::string wantPrefix;
  } cases[] = {
      {"{", " is not valid JSON: "},
      {"{\"api_base\": \"x\",}", " is not valid JSON: "},
      {"not json at all", " is not valid JSON: "},
      {"[1, 2]", " is not valid JSON: the top level is an array, not an object"},
      {"\"text\"", " is not valid JSON: the top level is a string, not an object"},
      // A known key of another type: the file is not read as if it lacked it.
      {R"({"token": 5})", R"( is not valid JSON: "token" is a number, not a string)"},
      {R"({"insecure": "yes"})", R"( is not valid JSON: "insecure" is a string, not a boolean)"},
      {R"({"profiles": []})", R"( is not valid JSON: "profiles" is an array, not an object)"},
      {R"({"current_profile": {}})", R"( is not valid JSON: "current_profile" is an object, not a string)"},
      {R"({"profiles": {"work": 7}})", R"( is not valid JSON: "profiles.work" is a number, not an object)"},
      {R"({"profiles": {"work": {"operator": "yes"}}})",
       R"( is not valid JSON: "profiles.work.operator" is a string, not a boolean)"},
      {R"({"email": ["x"]})", R"( is not valid JSON: "email" is an array, not a string)"},
  };
  for (auto& c : cases) {
    writeRaw(c.content);
    auto f = config::Load();
    ASSERT_FALSE(f) << c.content;
    EXPECT_TRUE(f.error().text().starts_with(path() + c.wantPrefix)) << f.error().text();
    // The JSON library starts its messages with a bracketed exception tag; the user must get the
    // cause without it.
    EXPECT_EQ(f.error().text().find("[json.exception"), std::string::npos) << f.error().text();
    // A load that fails must not touch the file, so its owner can still repair it by hand.
    EXPECT_EQ(slurp(path()), c.content);  // left as it is
  }
}

TEST_F(Config, LoadMissingBlankAndModes) {
  auto missing = config::Load();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, File{});

  // A file of nothing but whitespace counts as no settings, though an empty text is not valid
  // JSON.
  for (const char* blank : {"", "  \n\t\r\n", "\n"}) {
    writeRaw(blank);
    auto f = config::Load();
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(*f, File{});
  }

  // Only the group and other bits decide. 0700 has none of the bits in 077 and passes, while 0610
  // has 010 set and is refused, even though that bit gives no right to read.
  struct {
    mode_t mode;
    bool ok;
  } cases[] = {
      {0600, true}, {0400, true}, {0700, true}, {0640, false}, {0644, false},
      {0604, false}, {0620, false}, {0602, false}, {0610, false}, {0601, false}, {0666, false},
      {0044, false},  // refused by its mode even where its owner could not open it
  };
  for (auto& c : cases) {
    writeRaw("{\"token\": \"t\"}\n", c.mode);
    auto f = config::Load();
    EXPECT_EQ(bool(f), c.ok) << std::oct << c.mode;
    if (f) {
      EXPECT_EQ(f->Token, "t");
    } else {
      char m[8];
      // Four octal digits with the leading zero, as chmod users write them: 0640 prints as "0640".
      // With the terminator that takes five of the eight bytes.
      snprintf(m, sizeof m, "%04o", c.mode);
      EXPECT_EQ(f.error().text(), "refusing to read " + path() + ": it is readable by group/other (mode " + m +
                                      "). Fix with: chmod 600 " + path());
    }
  }
  // The exact example the message is known by.
  writeRaw("{}", 0640);
  EXPECT_EQ(config::Load().error().text(), "refusing to read " + path() +
                                               ": it is readable by group/other (mode 0640). Fix with: chmod 600 " +
                                               path());

  // A path that cannot be looked up is an error, not an empty file.
  fs::remove_all(dir);
  // With a plain file in place of the folder, the lookup fails with "Not a directory" rather than
  // "No such file". Only the latter may count as a missing file; taking both that way would hide
  // the user's settings behind an empty profile.
  std::ofstream(dir) << "a file where the folder should be";
  auto notDir = config::Load();
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text(), "stat " + path() + ": Not a directory");
}

TEST_F(Config, SaveModesAndFolder) {
  struct {
    const char* name;
    std::optional<mode_t> existingDir;
  } cases[] = {{"new folder", std::nullopt}, {"folder 0755", 0755}, {"folder 0777", 0777}, {"folder 0700", 0700}};
  for (auto& c : cases) {
    fs::remove_all(dir);
    if (c.existingDir) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      // chmod follows mkdir because the umask would cut a mode such as 0777 passed to mkdir
      // itself.
      ASSERT_EQ(chmod(dir.c_str(), *c.existingDir), 0);
    }
    File f;
    f.Token = "secret";
    ASSERT_TRUE(config::Save(f)) << c.name;
    EXPECT_EQ(modeOf(path()), 0600u) << c.name;
    // An existing folder that was wider, 0755 or 0777, is narrowed by the save; a correct mode on
    // new folders alone would not pass.
    EXPECT_EQ(modeOf(dir), 0700u) << c.name;
    std::string body = slurp(path());
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    EXPECT_NE(body[body.size() - 2], '\n') << "exactly one trailing newline";
  }

  // Missing parents are created too.
  setenv("VORN_CONFIG_DIR", (root + "/deep/er/cfg").c_str(), 1);
  ASSERT_TRUE(config::Save(File{}));
  EXPECT_EQ(modeOf(root + "/deep/er/cfg"), 0700u);
  EXPECT_EQ(modeOf(root + "/deep/er/cfg/config"), 0600u);
}

TEST_F(Config, SaveIgnoresAStaleTemporaryFileAndLeavesNoneBehind) {
  // An old writer's fixed temporary file with a wide mode must not pass its
  // mode on, and interleaved saves must not share it.
  fs::create_directories(dir);
  chmod(dir.c_str(), 0700);
  {
    std::ofstream(dir + "/config.tmp") << "stale";
  }
  chmod((dir + "/config.tmp").c_str(), 0644);
  File f;
  f.Token = "t";
  ASSERT_TRUE(config::Save(f));
  EXPECT_EQ(modeOf(path()), 0600u);
  // The stale file keeps its content, which shows that the save did not use that fixed name for
  // its own temporary file.
  EXPECT_EQ(slurp(dir + "/config.tmp"), "stale");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The order of a directory listing is unspecified, hence the sort. config.lock is expected: the
  // lock file stays in place after a save.
  EXPECT_EQ(names, (std::vector<std::string>{"config", "config.lock", "config.tmp"}));
}

TEST_F(Config, SaveLeavesAForeignFolderAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // From here on the folder belongs to a user other than the one running the test. The mode must
  // then stay 0755, whereas a folder of one's own is narrowed to 0700; the file inside is still
  // private.
  ASSERT_EQ(chown(dir.c_str(), 54321, 54321), 0);
  ASSERT_TRUE(config::Save(File{}));
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(path()), 0600u);
}

TEST_F(Config, SaveFailureKeepsTheOldFile) {
  File f;
  f.Token = "old";
  ASSERT_TRUE(config::Save(f));
  // The folder cannot be created: a file stands in its place.
  setenv("VORN_CONFIG_DIR", (path() + "/sub").c_str(), 1);
  // The new folder would lie beneath the saved config file, so creating it fails before anything
  // is written, and the error names that step.
  auto r = config::Save(f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("mkdir " + path())) << r.error().text();
  setenv("VORN_CONFIG_DIR", dir.c_str(), 1);
  // The variable has to point back at the first folder before this, since Load finds the file
  // through it.
  EXPECT_EQ(config::Load()->Token, "old");
}

TEST_F(Config, Remove) {
  ASSERT_TRUE(config::Remove()) << "missing file";
  ASSERT_TRUE(config::Save(File{}));
  ASSERT_TRUE(config::Remove());
  EXPECT_FALSE(fs::exists(path()));
  ASSERT_TRUE(config::Remove()) << "again";

  // Other failures are reported.
  fs::create_directories(path() + "/x");
  // The path is now a folder with something in it, so it cannot be removed as a file. Only a
  // missing file counts as success.
  auto r = config::Remove();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("remove " + path() + ": ")) << r.error().text();
}

TEST_F(Config, DirAndPath) {
  // nullopt means the variable is unset, "" that it is set but empty; the rows show both lead to
  // the same fallback. A slash at the end of HOME must not be doubled, and with no HOME the folder
  // is relative to the working directory.
  struct {
    std::optional<std::string> configDir, home;
    std::string want;
  } cases[] = {
      {"/etc/vorn-x", "/home/ann", "/etc/vorn-x"},
      {"", "/home/ann", "/home/ann/.vorn"},  // set but empty counts as unset
      {std::nullopt, "/home/ann/", "/home/ann/.vorn"},
      {std::nullopt, "", ".vorn"},
      {std::nullopt, std::nullopt, ".vorn"},
  };
  for (auto& c : cases) {
    if (c.configDir) setenv("VORN_CONFIG_DIR", c.configDir->c_str(), 1);
    else unsetenv("VORN_CONFIG_DIR");
    if (c.home) setenv("HOME", c.home->c_str(), 1);
    else unsetenv("HOME");
    EXPECT_EQ(config::Dir(), c.want);
    EXPECT_EQ(config::Path(), c.want + "/config");
  }
}

TEST_F(Config, ResolveName) {
  File f;
  f.Token = "top";
  f.Current = "cur";
  f.Profiles["cur"] = Profile{.Token = "cur-t"};
  f.Profiles["lab"] = Profile{.Token = "lab-t"};
  f.Profiles["envp"] = Profile{.Token = "envp-t"};
  // A trap: if "default" were looked up in the map, the token would be "shadow" instead of "top".
  f.Profiles["default"] = Profile{.Token = "shadow"};
  ASSERT_TRUE(config::Save(f));

  struct {
    std::string flag;
    std::optional<std::string> env;
    std::string current;
    std::string wantName, wantToken;
  } cases[] = {
      {"lab", "envp", "cur", "lab", "lab-t"},       // flag beats VORN_PROFILE and current_profile
      {"", "envp", "cur", "envp", "envp-t"},         // VORN_PROFILE beats current_profile
      {"", "", "cur", "cur", "cur-t"},               // set-but-empty VORN_PROFILE is unset
      {"", std::nullopt, "cur", "cur", "cur-t"},
      {"", std::nullopt, "", "default", "top"},
      {"default", "lab", "cur", "default", "top"},   // "default" is the top level, not profiles["default"]
      {"", "default", "", "default", "top"},
  };
  for (auto& c : cases) {
    f.Current = c.current;
    ASSERT_TRUE(config::Save(f));
    if (c.env) setenv("VORN_PROFILE", c.env->c_str(), 1);
    else unsetenv("VORN_PROFILE");
    auto r = config::Resolve(c.flag, "", "", "", false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Name, c.wantName) << c.flag << "/" << c.env.value_or("-") << "/" << c.current;
    EXPECT_EQ(r->Token, c.wantToken) << c.wantName;
    // Source tells where the token came from, not the name. Picking the profile by flag or by
    // VORN_PROFILE still gives "file", because the token is the one stored in that profile.
    EXPECT_EQ(r->Source, "file");
  }
  unsetenv("VORN_PROFILE");

  struct {
    std::string name, quoted;
  } unknown[] = {{"nope", "\"nope\""}, {"tab\there", "\"tab\\there\""}};
  // The name is quoted with escapes, so a tab in it shows up as \t in the message rather than as
  // blank space.
  for (auto& u : unknown) {
    auto r = config::Resolve(u.name, "", "", "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no profile named " + u.quoted + " in " + path() + " (see `vorn config profiles`)");
  }
  // A name from the environment is held to the same rule as one from the flag: an unknown profile
  // is an error, not a silent fall back to "default".
  setenv("VORN_PROFILE", "ghost", 1);
  EXPECT_FALSE(config::Resolve("", "", "", "", false));
  unsetenv("VORN_PROFILE");
}

TEST_F(Config, ResolveSettingsAndSource) {
  struct Flags {
    std::string api{}, token{}, ca{};
    bool insecure = false;
  };
  // The source column follows the token alone. In the last row the address comes from a flag and
  // the download base from the environment, yet the source is "none" because no token was given.
  struct {
    const char* name;
    Profile file;
    std::map<std::string, std::string> env;
    Flags flags;
    Profile want;
    std::string source;
  } cases[] = {
      {"defaults, no token anywhere", Profile{}, {}, {},
       Profile{.APIBase = "https://api.vornvale.io", .DownloadBase = "https://vornvale.io/dl"}, "none"},
      {"file values",
       Profile{.APIBase = "https://f", .Token = "ft", .DownloadBase = "https://fd", .CACert = "/f.pem",
               .Insecure = true, .UpdateKey = "RWk", .Email = "e@x", .Operator = true},
       {}, {},
       Profile{.APIBase = "https://f", .Token = "ft", .DownloadBase = "https://fd", .CACert = "/f.pem",
               .Insecure = true, .UpdateKey = "RWk", .Email = "e@x", .Operator = true},
       "file"},
      {"environment beats file",
       Profile{.APIBase = "https://f", .Token = "ft", .DownloadBase = "https://fd", .CACert = "/f.pem"},
       {{"VORN_API_BASE", "https://e"}, {"VORN_TOKEN", "et"}, {"VORN_CA_CERT", "/e.pem"},
        {"VORN_DOWNLOAD_BASE", "https://ed"}, {"VORN_INSECURE", "1"}},
       {},
       Profile{.APIBase = "https://e", .Token = "et", .DownloadBase = "https://ed", .CACert = "/e.pem",
               .Insecure = true},
       "env"},
      {"flags beat environment",
       Profile{.APIBase = "https://f", .Token = "ft", .CACert = "/f.pem"},
       {{"VORN_API_BASE", "https://e"}, {"VORN_TOKEN", "et"}, {"VORN_CA_CERT", "/e.pem"}},
       {.api = "https://g", .token = "gt", .ca = "/g.pem", .insecure = true},
       Profile{.APIBase = "https://g", .Token = "gt", .DownloadBase = "https://vornvale.io/dl", .CACert = "/g.pem",
               .Insecure = true},
       "flag"},
      {"env token without file token", Profile{}, {{"VORN_TOKEN", "et"}}, {},
       Profile{.APIBase = "https://api.vornvale.io", .Token = "et", .DownloadBase = "https://vornvale.io/dl"},
       "env"},
      {"flag token beats env token", Profile{.Token = "ft"}, {{"VORN_TOKEN", "et"}}, {.token = "gt"},
       Profile{.APIBase = "https://api.vornvale.io", .Token = "gt", .DownloadBase = "https://vornvale.io/dl"},
       "flag"},
      {"set-but-empty variables count as unset",
       Profile{.APIBase = "https://f", .Token = "ft", .DownloadBase = "https://fd", .CACert = "/f.pem"},
       {{"VORN_API_BASE", ""}, {"VORN_TOKEN", ""}, {"VORN_CA_CERT", ""}, {"VORN_DOWNLOAD_BASE", ""},
        {"VORN_INSECURE", ""}},
       {},
       Profile{.APIBase = "https://f", .Token = "ft", .DownloadBase = "https://fd", .CACert = "/f.pem"}, "file"},
      {"trailing slashes removed",
       Profile{.APIBase = "https://f/v1///", .DownloadBase = "https://fd/dl/"}, {}, {},
       Profile{.APIBase = "https://f/v1", .DownloadBase = "https://fd/dl"}, "none"},
      {"trailing slashes of flags and environment too", Profile{}, {{"VORN_DOWNLOAD_BASE", "https://e//"}},
       {.api = "https://g/"}, Profile{.APIBase = "https://g", .DownloadBase = "https://e"}, "none"},
  };
  for (auto& c : cases) {
    File f;
    // Set("default") fills the top-level fields and leaves Current empty, which is why each row
    // resolves to the name "default".
    f.Set("default", c.file);
    ASSERT_TRUE(config::Save(f)) << c.name;
    // Lives for one pass of the loop, so one row's variables are gone before the next row is
    // resolved.
    EnvSet env(c.env);
    auto r = config::Resolve("", c.flags.api, c.flags.token, c.flags.ca, c.flags.insecure);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    // The cast limits the comparison to the settings; Name and Source are not part of Profile and
    // are checked on their own.
    EXPECT_EQ(static_cast<const Profile&>(*r), c.want) << c.name;
    EXPECT_EQ(r->Source, c.source) << c.name;
    EXPECT_EQ(r->Name, "default") << c.name;
  }
}

// The result is true if the file, the variable or the flag says so; none of them can switch off
// another. The variable is checked for being a known word even when the flag has already decided:
// "off" with the flag set is refused, while "0" with it set gives true.
TEST_F(Config, ResolveInsecure) {
  // want: the resolved switch, or nullopt where the variable is refused.
  struct {
    bool file;
    std::optional<std::string> env;
    bool flag;
    std::optional<bool> want;
  } cases[] = {
      {false, std::nullopt, false, false},
      {true, std::nullopt, false, true},
      {true, "0", false, true},       // VORN_INSECURE=0 never clears the file's true
      {true, "false", false, true},
      {true, "NO", false, true},
      {false, "0", false, false},
      {false, "1", false, true},
      {false, "true", false, true},
      {false, "TRUE", false, true},
      {false, "True", false, true},
      {false, "yes", false, true},    // the same words as `config set insecure`
      {false, "Yes", false, true},
      {false, "", false, false},      // set but empty counts as unset
      {false, "on", false, std::nullopt},
      {true, "y", false, std::nullopt},
      {false, "11", false, std::nullopt},
      {false, " 1", false, std::nullopt},
      {false, "off", true, std::nullopt},
      {false, "0", true, true},       // the flag switches it on whatever the environment says
  };
  for (auto& c : cases) {
    File f;
    f.Insecure = c.file;
    ASSERT_TRUE(config::Save(f));
    if (c.env) setenv("VORN_INSECURE", c.env->c_str(), 1);
    else unsetenv("VORN_INSECURE");
    auto r = config::Resolve("", "", "", "", c.flag);
    const std::string where = std::to_string(c.file) + " " + c.env.value_or("(unset)") + " " + std::to_string(c.flag);
    if (!c.want) {
      ASSERT_FALSE(r) << where;
      // The refused rows all carry a value, so env can be read here without a check. The message
      // repeats that value unchanged, which matters for " 1", where the leading space is the
      // cause.
      EXPECT_EQ(r.error().text(), "VORN_INSECURE: \"" + *c.env + "\" is not a yes/no value (1, true, yes; 0, false, no)")
          << where;
      continue;
    }
    ASSERT_TRUE(r) << where << ": " << r.error().text();
    EXPECT_EQ(r->Insecure, *c.want) << where;
  }
}

TEST_F(Config, ResolveWithoutAFile) {
  auto r = config::Resolve("", "", "", "", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "default");
  EXPECT_EQ(r->Source, "none");
  EXPECT_EQ(r->APIBase, config::DefaultAPIBase);
  EXPECT_EQ(r->DownloadBase, config::DefaultDownloadBase);

  // A refused file stops the resolution with the loader's error.
  writeRaw("{}", 0644);
  // Falling back to the defaults here would run against the hosted service without the user
  // noticing that the file was ignored.
  auto bad = config::Resolve("", "", "", "", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("refusing to read ")) << bad.error().text();
}

TEST_F(Config, UpdatePubKey) {
  const std::string keyFile = root + "/minisign.pub";
  const std::string keyText = "untrusted comment: minisign public key 1234\nRWQf6LRCGA9i53ml\n";
  {
    // The inner block closes the stream, so the text is on disk before UpdatePubKey opens the
    // file.
    std::ofstream(keyFile) << keyText;
  }
  struct {
    std::string value, want;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"RWQf6LRCGA9i53ml", "RWQf6LRCGA9i53ml"},
      {"  RWQf6LRCGA9i53ml\n", "RWQf6LRCGA9i53ml"},
      {"untrusted comment: k\nRWabc\n", "untrusted comment: k\nRWabc"},
      {"x untrusted comment y", "x untrusted comment y"},
      {keyFile, keyText},                       // the file's content, not trimmed
      {" " + keyFile + "\n", keyText},
      {root + "/missing.pub", root + "/missing.pub"},  // unreadable: the path itself
      {root, root},                             // a folder cannot be read either
      {"/dev/zero", "/dev/zero"},               // endless: given up, not hung on
  };
  for (auto& c : cases) {
    Profile p{.UpdateKey = c.value};
    // A path that cannot be read comes back as it is, so a caller cannot tell from the result
    // alone whether it holds key text or a path. The /dev/zero row also needs the read to be
    // bounded, or this call would not return.
    EXPECT_EQ(p.UpdatePubKey(), c.want) << c.value;
    // Through the embedded profile of File and Resolved alike.
    File f;
    f.UpdateKey = c.value;
    EXPECT_EQ(f.UpdatePubKey(), c.want);
    config::Resolved r;
    r.UpdateKey = c.value;
    EXPECT_EQ(r.UpdatePubKey(), c.want);
  }
}

TEST_F(Config, GetSetDelete) {
  File f;
  Profile a{.APIBase = "https://a", .Token = "ta"};
  Profile b{.APIBase = "https://b"};

  // Get returns an optional, and comparing an empty one with a Profile gives false. One line
  // therefore checks both that the profile exists and that it is empty.
  EXPECT_EQ(f.Get(""), Profile{});
  EXPECT_EQ(f.Get("default"), Profile{});
  EXPECT_FALSE(f.Get("lab"));

  f.Set("", a);
  EXPECT_EQ(static_cast<const Profile&>(f), a);
  EXPECT_EQ(f.Get("default"), a);
  f.Set("default", b);
  EXPECT_EQ(f.Get(""), b);
  EXPECT_TRUE(f.Profiles.empty()) << "default never lands in profiles";

  f.Set("lab", a);
  f.Set("corp", b);
  EXPECT_EQ(f.Get("lab"), a);
  f.Current = "lab";

  f.Delete("corp");
  EXPECT_FALSE(f.Get("corp"));
  EXPECT_EQ(f.Current, "lab");
  f.Delete("lab");
  EXPECT_FALSE(f.Get("lab"));
  EXPECT_EQ(f.Current, "") << "deleting the current profile clears current_profile";
  // Deleting an unknown name changes nothing and is not an error.
  f.Delete("never-there");

  f.Set("lab", a);
  f.Current = "lab";
  // Current is cleared only when the deleted name is the one it holds. Here it holds "lab", so
  // clearing the top-level profile must leave it alone.
  f.Delete("default");
  EXPECT_EQ(f.Get("default"), Profile{});
  EXPECT_EQ(f.Get("lab"), a) << "clearing the top level leaves named profiles";
  EXPECT_EQ(f.Current, "lab");
}

// Two writers save 400 times each while a third process reads: every read
// sees one complete file. (Each save syncs the file and its folder, so the
// count sets the test's time; 400 still interleaves the writers throughout.)
TEST_F(Config, ConcurrentSavesNeverShowAPartialFile) {
  ASSERT_TRUE(config::Save(File{}));
  constexpr int kSaves = 400;
  // Runs in a forked child and ends it with _exit, so the child neither returns into the test nor
  // runs the parent's exit handlers. The exit status is the only report the parent gets.
  auto writer = [](int id) {
    File f;
    for (int i = 0; i < kSaves; ++i) {
      f.Token = "w" + std::to_string(id) + "-" + std::to_string(i);
      // The length runs from 100 bytes at i % 50 = 0 to 100 + 49 * 40 = 2060, then drops back.
      // Because the size keeps changing, a file overwritten in place would show a cut end or
      // leftovers of a longer save.
      f.Email = std::string(static_cast<size_t>(100 + (i % 50) * 40), static_cast<char>('a' + id));
      f.Profiles["p" + std::to_string(i % 7)] = Profile{.APIBase = "https://" + std::to_string(i)};
      if (!config::Save(f)) _exit(1);
    }
    _exit(0);
  };
  pid_t w1 = fork();
  if (w1 == 0) writer(1);
  pid_t w2 = fork();
  if (w2 == 0) writer(2);
  ASSERT_GT(w1, 0);
  ASSERT_GT(w2, 0);

  // The reader: its own process, reading until both writers are done.
  int done[2];
  // Made after both writers were forked, so they hold no copy of the write end. The reader sees
  // the end of the pipe only when the last copy is closed, which is why it closes its own first.
  ASSERT_EQ(pipe(done), 0);
  pid_t rd = fork();
  if (rd == 0) {
    close(done[1]);
    // Without O_NONBLOCK the reader would hang in its first read of the pipe. With it, read gives
    // -1 while the parent still holds the write end and 0 once that is closed, so the pipe serves
    // as a stop signal and carries no data.
    fcntl(done[0], F_SETFL, O_NONBLOCK);
    long reads = 0;
    for (;;) {
      auto f = config::Load();
      if (!f) _exit(2);
      bool fromWriter = f->Token.starts_with("w1-") || f->Token.starts_with("w2-");
      // An empty token is the file saved before the writers started. Anything else must have a
      // writer's token together with its email of at least 100 bytes; one without the other would
      // be a mixed or partial file. The exit codes tell a failed load (2), a bad mix (3) and no
      // reads at all (4) apart.
      if (!(f->Token.empty() || (fromWriter && f->Email.size() >= 100))) _exit(3);
      ++reads;
      char c;
      if (read(done[0], &c, 1) == 0) break;  // the parent closed its end: writers done
    }
    _exit(reads > 0 ? 0 : 4);
  }
  close(done[0]);
  int st1 = 0, st2 = 0, st3 = 0;
  waitpid(w1, &st1, 0);
  waitpid(w2, &st2, 0);
  // Closed only after both writers have been waited for, so the reader covers their whole run.
  close(done[1]);
  waitpid(rd, &st3, 0);
  EXPECT_TRUE(WIFEXITED(st1) && WEXITSTATUS(st1) == 0) << st1;
  EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << st2;
  EXPECT_TRUE(WIFEXITED(st3) && WEXITSTATUS(st3) == 0) << "reader status " << st3;

  auto last = config::Load();
  ASSERT_TRUE(last);
  const std::string lastSave = std::to_string(kSaves - 1);
  // Save stores a whole File rather than merging, so the file ends as the final save of one
  // writer, number 399, whichever of the two came last.
  EXPECT_TRUE(last->Token == "w1-" + lastSave || last->Token == "w2-" + lastSave) << last->Token;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "config.lock"})) << "no temporary file left behind";
}

// Writers at once, in threads and in processes: each change is applied to
// what the others saved before it, so none is lost.
TEST_F(Config, UpdatesAtOnceKeepEveryChange) {
  constexpr int kThreads = 8, kProcesses = 4, kEach = 15;
  // What is asked here is that nothing is lost, however slow the machine:
  // the writers may wait longer than a user would.
  auto old = config::setLockWait({.notice = std::chrono::minutes(2), .limit = std::chrono::minutes(2),
                                  .say = [](std::string_view) {}});
  auto addProfiles = [](const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      auto r = config::Update([&](File& f) {
        f.Profiles[who + "-" + std::to_string(i)] = Profile{.APIBase = "https://" + who};
        // The email is contested by all writers and its last value does not matter. The profile
        // names are unique to writer and step, so a lost update would show as a missing entry.
        f.Email = who;  // every writer changes the top-level profile too
        return sys::Status{};
      });
      if (!r) return false;
    }
    return true;
  };
  std::vector<pid_t> kids;
  // The processes are forked before any thread is started: a child gets only the thread that
  // called fork, and could inherit a lock held by one that no longer runs.
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) _exit(addProfiles("proc" + std::to_string(p)) ? 0 : 1);
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  // Ints and not bools: a vector<bool> packs its elements into shared words, so threads setting
  // neighbouring ones would race.
  std::vector<int> ok(kThreads, 0);
  {
    // The jthreads join when this block ends, so ok is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { ok[t] = addProfiles("thread" + std::to_string(t)); });
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
  config::setLockWait(std::move(old));
  auto f = config::Load();
  ASSERT_TRUE(f);
  // (8 + 4) writers times 15 changes: 180 profiles, one for each update.
  EXPECT_EQ(f->Profiles.size(), static_cast<std::size_t>((kThreads + kProcesses) * kEach));
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(modeOf(config::LockPath()), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
}

// The lock is held from the read to the rename: a writer waits for it, then
// works on what the holder left; a failing change writes nothing.
TEST_F(Config, UpdateWaitsForTheLockAndReadsAfterIt) {
  ASSERT_TRUE(config::Update([](File& f) {
    f.Token = "first";
    return sys::Status{};
  }));
  // Opened without O_CREAT, which works because the update above has already made the lock file.
  int held = open(config::LockPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock ties the lock to this open of the file, not to the process. It therefore also holds back
  // a writer thread in this same process that opens the lock file itself.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::atomic<bool> done{false};
  // Written by the writer thread and read here only after join, so it needs no lock of its own.
  // done is read while that thread still runs and has to be atomic.
  std::string seen;
  std::jthread writer([&] {
    (void)config::Update([&](File& f) {
      seen = f.Token;
      f.Profiles["late"] = Profile{};
      return sys::Status{};
    });
    done = true;
  });
  // While the lock is held the writer has not read; what is saved meanwhile
  // (by the holder) is what it then changes.
  File mine;
  mine.Token = "second";
  // Written directly, since Save would wait for the very lock this test holds.
  ASSERT_TRUE(sys::writeFileAtomic(path(), config::Encode(mine), 0600));
  // Gives the writer time to reach the lock. On a slow machine it may not have got there, and the
  // check below then still passes; the stronger proof is the token it sees after the lock is
  // released.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  // Closing the only descriptor of this open releases the lock, and the writer goes on. Had it
  // read the file before waiting, seen would be "first" and the save of "second" would be lost.
  close(held);
  writer.join();
  EXPECT_EQ(seen, "second");
  auto f = config::Load();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Token, "second");
  EXPECT_TRUE(f->Profiles.contains("late"));

  const std::string before = slurp(path());
  auto r = config::Update([](File& f) {
    f.Token = "never";
    // The change has already altered its copy when it fails. The error must reach the caller
    // unchanged and the altered copy must not be written.
    return sys::fail("refused");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_EQ(slurp(path()), before);
}

// Another process holding the lock: the writer says that it waits, naming
// the lock file, then gives up, leaving the file as it was; every writer
// (Update, Save, Remove) waits the same bounded time.
TEST_F(Config, WritersGiveUpOnALockHeldElsewhere) {
  ASSERT_TRUE(config::Save(File{}));
  const std::string before = slurp(path());
  std::vector<std::string> said;
  std::mutex mu;
  // The notice comes after 20 ms and the limit after 200 ms, so each blocked writer speaks once
  // before it gives up, and the test stays short.
  auto old = config::setLockWait({.notice = std::chrono::milliseconds(20),
                                  .limit = std::chrono::milliseconds(200),
                                  .say = [&](std::string_view t) {
                                    std::lock_guard lock(mu);
                                    said.emplace_back(t);
                                  }});
  // The holder is another process, as a stuck vorn or agent would be.
  int ready[2];
  // The parent blocks on this pipe until the child has the lock; without that, the first update
  // could get in before the holder.
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(config::LockPath().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  // The "200ms" in the text is the limit set above, so the two must be changed together.
  const std::string gaveUp = "gave up after 200ms waiting for " + config::LockPath() +
                             ": another process holds it; the profiles file was not changed";
  const std::string waiting = "waiting for " + config::LockPath() + ": another process is changing the profiles file";
  auto update = config::Update([](File& f) {
    f.Token = "never";
    return sys::Status{};
  });
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().text(), gaveUp);
  File f;
  f.Token = "never";
  auto save = config::Save(f);
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().text(), gaveUp);
  auto remove = config::Remove();
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().text(), gaveUp);
  EXPECT_EQ(slurp(path()), before);
  // One notice for each of Update, Save and Remove: the message is not repeated while a writer
  // goes on waiting.
  EXPECT_EQ(said, (std::vector<std::string>{waiting, waiting, waiting}));

  // The kernel closes a killed process's descriptors and drops its lock with them, so a lock file
  // left behind by a crash does not block later writers. waitpid makes sure the process is gone
  // before the next update.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // The lock is free again: the next writer goes through at once, and says nothing.
  said.clear();
  ASSERT_TRUE(config::Update([](File& f) {
    f.Token = "after";
    return sys::Status{};
  }));
  EXPECT_TRUE(said.empty());
  EXPECT_EQ(config::Load()->Token, "after");
  // The installed callback refers to said and mu, which end with this test, so it must be replaced
  // before they do.
  config::setLockWait(std::move(old));
}

// A profiles file kept elsewhere and linked in (a dotfile manager) is written
// through: the link stays, the file it leads to gets the change, whole and
// private. A link that leads anywhere else is refused and nothing changes.
TEST_F(Config, ALinkedFileIsWrittenThroughAndKept) {
  fs::create_directories(dir);
  const std::string dotfiles = root + "/dotfiles";
  fs::create_directories(dotfiles);
  const std::string target = dotfiles + "/vorn-config";
  File first;
  first.Token = "first";
  // The update below changes only the token. Finding this value afterwards proves that it read the
  // linked file first and did not start from an empty one.
  first.DownloadBase = "https://dl.example";
  {
    std::ofstream out(target);
    out << config::Encode(first);
  }
  // The stream creates the file with whatever the umask allows, often 0644, and Load would refuse
  // that.
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // A relative link counts from the folder the link is in, here cfg, not from the working
  // directory. The writer has to resolve it the same way to reach the target.
  ASSERT_EQ(symlink("../dotfiles/vorn-config", path().c_str()), 0);

  ASSERT_TRUE(config::Update([](File& f) {
    f.Token = "second";
    return sys::Status{};
  }));
  EXPECT_TRUE(fs::is_symlink(path())) << "the link stays";
  auto f = config::Load();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Token, "second");
  EXPECT_EQ(f->DownloadBase, "https://dl.example");
  // Reads the target by its own path, so a save that replaced the link with a regular file could
  // not pass.
  EXPECT_EQ(config::Decode(slurp(target), target)->Token, "second") << "the change is in the linked file";
  EXPECT_EQ(modeOf(target), 0600u);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dotfiles)) names.push_back(e.path().filename().string());
  // Looks in the target's folder, not the link's: a temporary file left over from the save would
  // lie there if the target is replaced by a rename.
  EXPECT_EQ(names, std::vector<std::string>{"vorn-config"}) << "no temporary file left beside it";

  File third;
  third.Token = "third";
  ASSERT_TRUE(config::Save(third));
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(config::Decode(slurp(target), target)->Token, "third");

  // Remove takes the link away, not the file it leads to.
  ASSERT_TRUE(config::Remove());
  // symlink_status looks at the link itself. A plain exists follows it and would also report false
  // for a link that was still there but led nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
  EXPECT_TRUE(fs::exists(target));

  // Links that are refused: to nothing, to a folder, to a device.
  struct Case {
    std::string to;
    std::string why;
  };
  // The canonical form is expected in the message because the temporary folder may itself be
  // reached through a link. The missing target has no such form, so its message gives only the
  // reason.
  for (const auto& c : std::vector<Case>{
           {root + "/missing", "to a file that does not exist"},
           {dotfiles, "to " + fs::canonical(dotfiles).string() + ", which is not a regular file"},
           {"/dev/null", "to /dev/null, which is not a regular file"},
       }) {
    SCOPED_TRACE(c.to);
    // Clears the link of the previous case, since symlink fails when the name is taken. On the
    // first pass nothing is there and the failure is ignored.
    unlink(path().c_str());
    ASSERT_EQ(symlink(c.to.c_str(), path().c_str()), 0);
    auto r = config::Save(third);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "refusing to write " + path() + ": it is a symbolic link " + c.why +
                                    "; nothing was changed");
    EXPECT_TRUE(fs::is_symlink(path()));
  }
  // None of the refused saves may have reached the earlier target, which no longer has a link
  // leading to it.
  EXPECT_EQ(config::Decode(slurp(target), target)->Token, "third");
}

// Someone else's file behind the link is never written (needs root to make one).
TEST_F(Config, ALinkToAnotherUsersFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  fs::create_directories(dir);
  const std::string target = root + "/theirs";
  {
    std::ofstream out(target);
    out << "{}\n";
  }
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // The mode stays 0600, so ownership is the only thing wrong with this target. The test runs as
  // root, which could write the file anyway, so the refusal must come from comparing owners and
  // not from a failed open.
  ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
  File mine;
  mine.Token = "mine";
  auto r = config::Save(mine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refusing to write " + path() + ": it is a symbolic link to " +
                                  fs::canonical(target).string() + ", which belongs to another user; nothing was changed");
  EXPECT_EQ(slurp(target), "{}\n");
}
