// `vorn export keygen`, `show`, `verify` and `open` run as a user runs them:
// the built vorn in its own process, on exports built here from ext4 volumes
// that mke2fs made from a folder, checked with cmp, stat and qemu-img.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/internal/exports/readme.hpp"
#include "cli/internal/exports/seal.hpp"
#include "cli/internal/exports/vhd.hpp"
#include "cli/internal/text/sha256.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/vorn.hpp"
#include "tests/support/files.hpp"
#include "tests/support/journal_fixtures.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/process.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace vorn::testing;
namespace exports = vorn::exports;

using Result = vorn::testsupport::Proc;
using vorn::testsupport::readFile;
using vorn::testsupport::writeFile;

// Runs a program to its end; its exit code and output.
Result runArgv(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  try {
    return vorn::testsupport::run(argv, {.env = env, .timeout = std::chrono::minutes(5)});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
}

Result sh(const std::string& script) { return runArgv({"/bin/sh", "-c", script}); }

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::int64_t allocated(const fs::path& p) {
  return std::stoll(sh("stat -c %b '" + p.string() + "'").out) * 512;
}

bool sameFile(const fs::path& a, const fs::path& b) { return sh("cmp -s '" + a.string() + "' '" + b.string() + "'").code == 0; }

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 r(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = r();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// An ext4 volume of `size` bytes made by mke2fs from a folder: text, random
// data, explicit runs of zeros, a symlink; the rest of the volume is empty.
void makeVolume(const fs::path& img, const fs::path& src, std::int64_t size, unsigned seed) {
  fs::create_directories(src / "docs");
  fs::create_directories(src / "data");
  writeFile(src / "docs" / "readme.txt", "what the volume holds\n");
  writeFile(src / "data" / "random.bin", randomBytes(3 << 20, seed));
  writeFile(src / "data" / "zeros.bin", std::string(2 << 20, '\0'));
  writeFile(src / "data" / "mixed.bin",
            randomBytes(1 << 20, seed + 1) + std::string(1 << 20, '\0') + randomBytes((1 << 20) + 123, seed + 2));
  fs::create_symlink("docs/readme.txt", src / "link");
  Result r = sh(fmt::format("truncate -s {} '{}' && mke2fs -q -F -t ext4 -b 4096 -d '{}' '{}' 2>&1", size, img.string(),
                            src.string(), img.string()));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
}

// Volumes whose sizes are whole cylinder-head-sector disks, so that qemu-img
// makes a fixed VHD of exactly that size: 768×4×17 and 600×16×31 sectors.
constexpr std::int64_t kSmall = 26738688;   // 408 blocks of 64 KiB
constexpr std::int64_t kLarge = 152371200;  // 145.3 blocks of 1 MiB: the last one short

class ExportE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new vorn::testsupport::TempDir("vorn-export-e2e");
    makeVolume(*root_ / "small.img", *root_ / "small-src", kSmall, 1);
    makeVolume(*root_ / "large.img", *root_ / "large-src", kLarge, 2);
  }
  static void TearDownTestSuite() { delete root_; }

  void SetUp() override {
    dir_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = dir_ / "cfg";
  }

  static fs::path small() { return *root_ / "small.img"; }
  static fs::path large() { return *root_ / "large.img"; }

  Result vorn(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.insert(env.begin(), "VORN_CONFIG_DIR=" + cfg_.string());
    try {
      return vorn::testsupport::runVorn(args, {.env = env, .timeout = std::chrono::minutes(5)});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return {};
    }
  }

  std::vector<std::string> paths(const BuiltExport& e, std::vector<std::size_t> which = {}) {
    std::vector<std::string> out;
    if (which.empty())
      for (std::size_t i = 0; i < e.parts.size(); i++) which.push_back(i);
    for (auto i : which) out.push_back(e.parts[i].string());
    return out;
  }

  std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // A key pair made by `vorn export keygen`: (public key text, key file path).
  std::pair<std::string, std::string> keygen() {
    fs::path key = dir_ / "export.key";
    Result r = vorn({"export", "keygen", "--out", key.string(), "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string pub = r.out;
    if (!pub.empty() && pub.back() == '\n') pub.pop_back();
    return {pub, key.string()};
  }

  static vorn::testsupport::TempDir* root_;
  fs::path dir_, cfg_;
};

vorn::testsupport::TempDir* ExportE2E::root_ = nullptr;

// ---- keygen ----------------------------------------------------------------------

TEST_F(ExportE2E, KeygenWritesAPrivateKeyInAPrivateFolderAndNeverOverwrites) {
  // Default path: the configuration folder, created 0700; the key 0600.
  Result r = vorn({"export", "keygen"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_THAT(r.out, StartsWith("vorn-export-pub-v1."));
  const std::string pub = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(r.out, pub + "\n");
  std::smatch mt;
  const std::regex reminder("private key written to (" + cfg_.string() +
                            "/export-[0-9]{8}-[0-9]{6}\\.key) -- keep it; an export sealed to this public key opens only with it\n");
  ASSERT_TRUE(std::regex_match(r.err, mt, reminder)) << r.err;
  const fs::path key = mt[1].str();
  EXPECT_EQ(modeOf(cfg_), 0700);
  EXPECT_EQ(modeOf(key), 0600);
  auto pair = exports::ParsePrivate(readFile(key));
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(exports::PublicString(pair->pub), pub);

  // --out: missing folders made 0700, existing ones left as they are.
  fs::create_directories(dir_ / "keys");
  fs::permissions(dir_ / "keys", fs::perms(0755));
  fs::path nested = dir_ / "keys" / "a" / "b" / "k.key";
  r = vorn({"export", "keygen", "--out", nested.string(), "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto j = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "private_key_file");
  EXPECT_EQ(j["private_key_file"], nested.string());
  EXPECT_THAT(j["public_key"].get<std::string>(), StartsWith("vorn-export-pub-v1."));
  EXPECT_EQ(modeOf(dir_ / "keys"), 0755);
  EXPECT_EQ(modeOf(dir_ / "keys" / "a"), 0700);
  EXPECT_EQ(modeOf(dir_ / "keys" / "a" / "b"), 0700);
  EXPECT_EQ(modeOf(nested), 0600);

  // A second run at the same path refuses and leaves the key alone.
  const std::string before = readFile(nested);
  r = vorn({"export", "keygen", "--out", nested.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vorn: " + nested.string() + " exists; choose another --out rather than overwrite a key\n");
  EXPECT_EQ(readFile(nested), before);

  // So does a dangling link.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.key");
  r = vorn({"export", "keygen", "--out", (dir_ / "dangling.key").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // --quiet: the public key only.
  r = vorn({"export", "keygen", "--out", (dir_ / "q.key").string(), "--quiet"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("vorn-export-pub-v1."));
  EXPECT_EQ(r.err, "");

  r = vorn({"export", "keygen", "extra"});
  EXPECT_EQ(r.code, 2);
}

// Runs started at once with the same --out: exactly one writes its key and
// prints its public key; every other one fails saying the file exists, so
// no public key is handed out whose private key was lost.
TEST_F(ExportE2E, KeygenRunsAtOnceLeaveExactlyOneKey) {
  constexpr int kRuns = 12;
  const fs::path key = dir_ / "same.key";
  std::string script = "cd '" + dir_.string() + "' && for i in $(seq 1 " + std::to_string(kRuns) + "); do (VORN_CONFIG_DIR='" +
                       cfg_.string() + "' '" + VORN_BIN + "' export keygen --out '" + key.string() +
                       "' >out$i 2>err$i; echo $? >rc$i) & done; wait";
  Result r = sh(script);
  ASSERT_EQ(r.code, 0) << r.err;
  int won = 0;
  std::string winner;
  for (int i = 1; i <= kRuns; i++) {
    const std::string n = std::to_string(i);
    const std::string rc = readFile(dir_ / ("rc" + n)), out = readFile(dir_ / ("out" + n)),
                      err = readFile(dir_ / ("err" + n));
    if (rc == "0\n") {
      won++;
      winner = out.substr(0, out.size() - 1);
    } else {
      EXPECT_EQ(rc, "1\n");
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "vorn: " + key.string() + " exists; choose another --out rather than overwrite a key\n");
    }
  }
  ASSERT_EQ(won, 1);
  auto pair = exports::ParsePrivate(readFile(key));
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(exports::PublicString(pair->pub), winner);
  EXPECT_EQ(modeOf(key), 0600);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// ---- show ------------------------------------------------------------------------

TEST_F(ExportE2E, ShowDescribesTheExportInTableJSONAndPlain) {
  auto [pub, key] = keygen();
  BuildOptions o;
  o.volume = "backups";
  o.label = "job 1234 \x1b[31mred\x1b[0m\tand\nnext";
  o.presentation = "nfs";
  o.scheme = Scheme::Recipient;
  o.recipientPublic = pub;
  o.parts = 2;
  o.zipParts = {2};
  BuiltExport e = buildExport(small(), dir_ / "out", o);

  Result r = vorn(cat({"export", "show"}, paths(e, {0})));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto& m = e.manifest;
  std::string want = fmt::format(
      "volume:     backups\n"
      "export id:  0a1b2c3d4e5f6071\n"
      "written:    2026-03-04T05:06:07Z by vorn 1.0.59\n"
      "label:      job 1234 \\x1b[31mred\\x1b[0m\\tand\\nnext\n"
      "size:       {} bytes in 65536-byte blocks, {} blocks exported\n"
      "served as:  nfs\n"
      "opens with: export key {}\n"
      "parts:      1: {} ({} blocks)\n"
      "2: missing ({} blocks)\n",
      kSmall, e.storedBlocks, pub, e.parts[0].string(), m.parts[0].blocks, m.parts[1].blocks);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  // With both parts, the zip part is named by its file.
  r = vorn(cat({"export", "show", "-o", "plain"}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nparts\t1: " + e.parts[0].string() + " (" + std::to_string(m.parts[0].blocks) +
                                   " blocks)\n2: " + e.parts[1].string() + " ("));

  // JSON: the manifest itself, members in their order, text as it is.
  r = vorn(cat({"export", "show", "-o", "json"}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"vorn_export", "export_id", "created_at", "tool", "label", "volume", "blocks",
                                            "encryption", "parts", "part", "skipped_objects"}));
  EXPECT_EQ(j["label"], o.label);
  EXPECT_EQ(j["encryption"]["scheme"], "recipient");
  EXPECT_EQ(j["encryption"]["recipient"], pub);
  EXPECT_EQ(j["blocks"]["exported"], e.storedBlocks);
  EXPECT_EQ(j["parts"][1]["container"], "zip");
}

TEST_F(ExportE2E, ShowOpensWithPerScheme) {
  struct Case {
    Scheme scheme;
    bool keycheck;
    std::string want;
  };
  const std::string keyFile = "a volume password\n";
  const std::string fp = exports::KeyFingerprint(exports::ParseKeyCheck(keycheckRecord(keyFile))->verifier);
  const Case cases[] = {
      {Scheme::None, false, "opens with: NOT ENCRYPTED -- anyone holding the files can read it\n"},
      {Scheme::VolumeKey, true, "opens with: the volume's own key file (fingerprint " + fp + ")\n"},
      {Scheme::VolumeKey, false, "opens with: the volume's own key file\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    BuildOptions o;
    o.scheme = c.scheme;
    o.volumeKeyFile = keyFile;
    o.keycheck = c.keycheck;
    BuiltExport e = buildExport(small(), dir_ / std::to_string(i++), o);
    Result r = vorn(cat({"export", "show"}, paths(e)));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.want));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("label:")));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("served as:")));
  }
}

TEST_F(ExportE2E, ManifestTextIsShownEscaped) {
  BuildOptions o;
  o.volume = "v\x1b]0;owned\x07";
  o.tool = "vorn \x9b" "1";  // a stray byte: not UTF-8
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  Result r = vorn(cat({"export", "show"}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("volume:     v\\x1b]0;owned\\a\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\x07")));

  // The default key path is built from the volume name only after it passes the name check.
  o.scheme = Scheme::VolumeKey;
  o.volumeKeyFile = "pw\n";
  o.volume = "bad name";
  BuiltExport bad = buildExport(small(), dir_ / "bad", o);
  r = vorn(cat({"export", "open", "--out", (dir_ / "x.img").string()}, paths(bad)));
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("letters, digits, - and _ only"));
  EXPECT_FALSE(fs::exists(dir_ / "x.img"));
}

// ---- verify ----------------------------------------------------------------------

TEST_F(ExportE2E, VerifyChecksEveryFileAndNamesTheDamage) {
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  o.storeZeroEvery = 7;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  // Files and bytes: what the parts' checksum lists name.
  std::int64_t files = 0, bytes = 0;
  {
    fs::path unz = dir_ / "unz";
    ASSERT_EQ(sh("mkdir -p '" + unz.string() + "' && cd '" + unz.string() + "' && unzip -q '" + e.parts[1].string() + "'").code, 0);
    for (const fs::path& part : {e.parts[0], unz}) {
      std::istringstream sums(readFile(part / "SHA256SUMS"));
      for (std::string line; std::getline(sums, line);) {
        files++;
        bytes += static_cast<std::int64_t>(fs::file_size(part / line.substr(66)));
      }
    }
  }

  Result r = vorn(cat({"export", "verify"}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{} files, {} bytes: every checksum matches\n", files, bytes));
  EXPECT_EQ(r.err, "");

  r = vorn(cat({"export", "verify", "-o", "json"}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{{\n  \"parts\": 2,\n  \"files\": {},\n  \"bytes\": {}\n}}\n", files, bytes));

  r = vorn(cat({"export", "verify", "-q"}, paths(e)));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");

  // Only part 2: sound, with the missing part named.
  r = vorn(cat({"export", "verify"}, paths(e, {1})));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::EndsWith(": every checksum matches (parts [1] not given)\n"));
  r = vorn(cat({"export", "verify", "-o", "json"}, paths(e, {1})));
  EXPECT_THAT(r.out, HasSubstr("\"missing_parts\": [\n    1\n  ],"));

  // A block altered on the media.
  const exports::PartInfo& p1 = e.manifest.parts[0];
  const std::string victim = exports::BlockName(p1.first_block + 0);
  fs::path f = e.parts[0] / "blocks" / victim;
  std::string data = readFile(f);
  data[data.size() / 2] ^= 0x01;
  writeFile(f, data);
  r = vorn(cat({"export", "verify"}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vorn: 1 problem(s):\n  part 1: blocks/" + victim + ": checksum mismatch (damaged or altered)\n");
  r = vorn(cat({"export", "verify", "-o", "json"}, paths(e)));
  EXPECT_EQ(r.code, 1);
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["bad"], nlohmann::json::array({"part 1: blocks/" + victim + ": checksum mismatch (damaged or altered)"}));
  EXPECT_EQ(j["files"], files);

  // Opening the damaged export stops at that block.
  r = vorn(cat({"export", "open", "--out", (dir_ / "bad.img").string()}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("block " + victim));
}

// Blocks that the index holds past the volume's size (the manifest says
// less than the blocks cover): verify lists each as damage, and open and
// extract refuse the export before writing anything, instead of leaving
// those blocks out of the image while counting them as written.
TEST_F(ExportE2E, BlocksPastTheVolumesEndAreDamage) {
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  o.sizeOverride = 1 << 20;  // 16 blocks of 64 KiB; the volume's data lies further on too
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  // Every block past the 16th, in the order of the parts' indexes.
  std::vector<std::string> past;
  for (std::size_t i = 0; i < e.parts.size(); i++) {
    const std::string index = e.manifest.parts[i].container.empty()
                                  ? readFile(e.parts[i] / "index.jsonl")
                                  : sh("unzip -p '" + e.parts[i].string() + "' index.jsonl").out;
    std::istringstream lines(index);
    for (std::string line; std::getline(lines, line);) {
      const std::uint32_t n = nlohmann::json::parse(line)["block"];
      if (n >= 16)
        past.push_back(fmt::format("part {}: blocks/{} lies past the end of the volume (1048576 bytes in "
                                   "65536-byte blocks)",
                                   i + 1, exports::BlockName(n)));
    }
  }
  ASSERT_FALSE(past.empty());

  Result r = vorn(cat({"export", "verify", "-o", "json"}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["bad"], past);

  const std::vector<std::vector<std::string>> commands = {
      {"export", "open", "--out", (dir_ / "v.img").string()},
      {"export", "extract", "--to", (dir_ / "files").string()},
  };
  for (const auto& c : commands) {
    r = vorn(cat(c, paths(e)));
    EXPECT_EQ(r.code, 1) << c[1] << ": " << r.err;
    EXPECT_EQ(r.err, fmt::format("vorn: {}: {}; the part is damaged or altered ({}`vorn export verify` shows the "
                                 "rest)\n",
                                 e.parts[std::stoul(past.front().substr(5)) - 1].string(), past.front().substr(8),
                                 past.size() == 1   ? std::string()
                                 : past.size() == 2 ? std::string("1 more problem; ")
                                                    : fmt::format("{} more problems; ", past.size() - 1)))
        << c[1];
  }
  EXPECT_FALSE(fs::exists(dir_ / "v.img"));
  EXPECT_FALSE(fs::exists(dir_ / "files"));
}

// A zip part with bytes after its end record (a second copy written over its
// end, say) is damage: verify, open and extract name the part and stop.
TEST_F(ExportE2E, BytesAfterAZipPartsEndAreDamage) {
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const std::string zip = e.parts[1].string();
  const std::string whole = readFile(zip);
  writeFile(zip, whole + whole.substr(whole.size() / 2));
  const std::string why = fmt::format("{} is not a readable zip file: zip: {} bytes between the central directory and "
                                      "its end record",
                                      zip, whole.size() - whole.size() / 2);
  const std::vector<std::vector<std::string>> commands = {
      {"export", "verify"},
      {"export", "open", "--out", (dir_ / "v.img").string()},
      {"export", "extract", "--to", (dir_ / "files").string()},
  };
  for (const auto& c : commands) {
    Result r = vorn(cat(c, paths(e)));
    EXPECT_EQ(r.code, 1) << c[1] << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(why)) << c[1];
  }
  EXPECT_FALSE(fs::exists(dir_ / "v.img"));
  EXPECT_FALSE(fs::exists(dir_ / "files"));
  // Stray bytes that hold no end record of their own.
  writeFile(zip, whole + std::string(3000, 'x'));
  Result r = vorn(cat({"export", "verify"}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(zip + " is not a readable zip file: zip: 3000 bytes follow the end of the archive"));
}

TEST_F(ExportE2E, PathsAndArgumentsAreCheckedFirst) {
  BuildOptions o;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  writeFile(dir_ / "notes.txt", "hello");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"export", "show"}, 2, "requires at least 1 arg(s)"},
      {{"export", "verify"}, 2, "requires at least 1 arg(s)"},
      {{"export", "show", (dir_ / "absent").string()}, 4, "vorn: stat " + (dir_ / "absent").string() + ": "},
      {{"export", "verify", (dir_ / "notes.txt").string()}, 2,
       "vorn: " + (dir_ / "notes.txt").string() + " is not a directory or an export zip file\n"},
      {{"export", "show", dir_.string() + "/cfg-none"}, 4, "vorn: stat "},
      {{"export", "show", (dir_ / "notes.txt").string(), e.parts[0].string()}, 2, "is not a directory or an export zip file"},
      {{"export", "open", (dir_ / "absent").string()}, 2, "vorn: --out is required\n"},
      {{"export", "open"}, 2, "requires at least 1 arg(s)"},
      {{"export", "frobnicate"}, 2, "unknown command \"frobnicate\" for \"vorn export\""},
  };
  for (const auto& c : cases) {
    Result r = vorn(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args.back();
  }
}

// ---- open ------------------------------------------------------------------------

TEST_F(ExportE2E, OpenWritesTheVolumeExactlyAndSparse) {
  BuildOptions o;
  o.parts = 3;
  o.zipParts = {2};
  o.storeZeroEvery = 5;
  o.blockBytes = 1 << 20;
  BuiltExport e = buildExport(large(), dir_ / "out", o);
  fs::path img = dir_ / "large.img";
  // A key given for an export that needs none is not read at all.
  Result r = vorn(cat({"export", "open", "--out", img.string(), "--key", (dir_ / "no-such.key").string()}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sameFile(img, large()));
  EXPECT_EQ(modeOf(img), 0600);
  const std::int64_t written = e.storedBlocks - e.storedZeroBlocks;
  EXPECT_EQ(r.out, fmt::format("{}: {} bytes, {} blocks written, {} were zero\n", img.string(), kLarge, written,
                               e.storedZeroBlocks));
  EXPECT_EQ(r.err, "");
  // Sparse where the volume was empty: only the written blocks take room.
  EXPECT_LE(allocated(img), written * (1 << 20) + 65536);
  EXPECT_LT(allocated(img), kLarge / 2);

  // An existing file readable by others: rewritten, and private before any data went in.
  fs::path old = dir_ / "old.img";
  writeFile(old, std::string(kSmall * 2, 'x'));
  fs::permissions(old, fs::perms(0644));
  BuiltExport s = buildExport(small(), dir_ / "small-out", BuildOptions{});
  r = vorn(cat({"export", "open", "--out", old.string(), "-o", "json"}, paths(s)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sameFile(old, small()));
  EXPECT_EQ(modeOf(old), 0600);
  EXPECT_EQ(r.out, fmt::format("{{\n  \"image\": \"{}\",\n  \"size_bytes\": {},\n  \"blocks_written\": {},\n  \"zero_blocks\": 0\n}}\n",
                               old.string(), kSmall, s.storedBlocks));
}

// An --out that the user may write, in a folder they may not write, is
// opened and written in place: emptied, the image in it, made private, the
// same file. One they may not write is refused and stays as it was. Where
// the folder is writable the finished image replaces a file of one name
// whole. (As root the runs are made as nobody, whom the folder's mode binds.)
TEST_F(ExportE2E, OpenWritesAnExistingFileInPlaceWhereItsFolderIsNotWritable) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? vorn::testsupport::kOtherUser : ::geteuid();
  const gid_t group = root ? vorn::testsupport::kOtherUser : ::getegid();
  vorn::testsupport::TempDir tmp("vorn-open-in-place");
  fs::permissions(tmp.path(), fs::perms(0755));
  BuiltExport e = buildExport(small(), fs::path(tmp.path()) / "export", BuildOptions{});
  ASSERT_EQ(sh("chmod -R a+rX '" + tmp.path() + "/export'").code, 0);
  const fs::path cfg = fs::path(tmp.path()) / "cfg", ro = fs::path(tmp.path()) / "ro";
  fs::create_directories(cfg);
  fs::create_directories(ro);
  ASSERT_EQ(::chown(cfg.c_str(), user, group), 0);
  auto open = [&](const fs::path& out) {
    const std::vector<std::string> args = {"export", "open", "--out", out.string(), e.parts[0].string()};
    auto argv = root ? vorn::testsupport::commandAs(user, VORN_BIN, args)
                     : vorn::sys::Result<std::vector<std::string>>(cat({VORN_BIN}, args));
    if (!argv) {
      ADD_FAILURE() << argv.error().text();
      return Result{};
    }
    return runArgv(*argv, {"VORN_CONFIG_DIR=" + cfg.string()});
  };
  const std::string old(static_cast<std::size_t>(kSmall) * 2, 'x');
  const fs::path mine = ro / "mine.img", theirs = ro / "theirs.img";
  writeFile(mine, old, 0644);
  ASSERT_EQ(::chown(mine.c_str(), user, group), 0);
  writeFile(theirs, "not yours\n", 0444);
  fs::permissions(ro, fs::perms(0555));
  struct stat before {}, after {};
  ASSERT_EQ(::stat(mine.c_str(), &before), 0);
  Result r = open(mine);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{}: {} bytes, {} blocks written, 0 were zero\n", mine.string(), kSmall, e.storedBlocks));
  EXPECT_TRUE(sameFile(mine, small()));
  EXPECT_EQ(modeOf(mine), 0600u);
  ASSERT_EQ(::stat(mine.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(shOut("ls -A '" + ro.string() + "'"), "mine.img\ntheirs.img\n");
  // Through a link in a folder they may write: the file it names, in place.
  const fs::path link = cfg / "current.img";
  fs::create_symlink(mine, link);
  r = open(link);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sameFile(mine, small()));
  ASSERT_EQ(::stat(mine.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::read_symlink(link), mine);
  r = open(theirs);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Permission denied"));
  EXPECT_EQ(readFile(theirs), "not yours\n");
  // Writable, with one name: replaced whole by a new file.
  fs::permissions(ro, fs::perms(0755));
  ASSERT_EQ(::chown(ro.c_str(), user, group), 0);
  writeFile(mine, "an earlier image\n", 0600);
  ASSERT_EQ(::chown(mine.c_str(), user, group), 0);
  ASSERT_EQ(::stat(mine.c_str(), &before), 0);
  r = open(mine);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sameFile(mine, small()));
  ASSERT_EQ(::stat(mine.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

// --out a file with a second name: written in place, as opening it to write
// does, so every name holds the image (as cp and dd give it). Refused for
// missing parts, it stays as it was; a write that fails midway says the
// file is incomplete, and exits non-zero.
TEST_F(ExportE2E, OpenWritesAFileWithASecondNameInPlace) {
  BuildOptions o;
  o.parts = 2;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const fs::path big = dir_ / "big", out = big / "h.img", other = dir_ / "h-other";
  fs::create_directories(big);
  writeFile(out, "old\n", 0644);
  fs::create_hard_link(out, other);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);

  Result r = vorn(cat({"export", "open", "--out", out.string()}, paths(e, {0})));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("vorn: part(s) [2] of this export were not given"));
  EXPECT_EQ(readFile(other), "old\n");

  r = vorn(cat({"export", "open", "--out", out.string()}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sameFile(out, small()));
  EXPECT_TRUE(sameFile(other, small()));
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(modeOf(other), 0600u);
  EXPECT_EQ(shOut("ls -A '" + big.string() + "'"), "h.img\n");

  // A block of the second part altered: the write stops there.
  const std::string victim = exports::BlockName(e.manifest.parts[1].first_block);
  const fs::path f = e.parts[1] / "blocks" / victim;
  std::string data = readFile(f);
  data[data.size() / 2] ^= 0x01;
  writeFile(f, data);
  r = vorn(cat({"export", "open", "--out", out.string()}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("vorn: " + out.string() + " is incomplete (written in place, it holds only part of the image): "));
  EXPECT_THAT(r.err, HasSubstr("block " + victim));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(sameFile(out, other));
  EXPECT_FALSE(sameFile(other, small()));
  EXPECT_EQ(shOut("ls -A '" + big.string() + "'"), "h.img\n");
}

TEST_F(ExportE2E, OpenWithAnExportKeyFromKeygen) {
  auto [pub, key] = keygen();
  BuildOptions o;
  o.scheme = Scheme::Recipient;
  o.recipientPublic = pub;
  o.parts = 2;
  o.zipParts = {1, 2};
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  fs::path img = dir_ / "small.img";

  Result r = vorn(cat({"export", "open", "--out", img.string()}, paths(e)));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: --key is required: the export key from `vorn export keygen` for " + pub + "\n");
  EXPECT_FALSE(fs::exists(img));

  r = vorn(cat({"export", "open", "--out", img.string(), "--key", key}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("key " + key + " accepted\n" + img.string() + ": "));
  EXPECT_TRUE(sameFile(img, small()));

  // Another export key does not open it.
  fs::path other = dir_ / "other.key";
  ASSERT_EQ(vorn({"export", "keygen", "--out", other.string()}).code, 0);
  r = vorn(cat({"export", "open", "--out", (dir_ / "x.img").string(), "--key", other.string()}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("this export key does not open this export"));

  // A key path that cannot be read.
  r = vorn(cat({"export", "open", "--out", (dir_ / "x.img").string(), "--key", (dir_ / "absent.key").string()}, paths(e)));
  EXPECT_EQ(r.code, 4);
}

TEST_F(ExportE2E, OpenWithTheVolumesKeyFileFromTheConfigurationFolder) {
  const std::string keyFile = "correct horse battery staple\nsecond line counts for the key check\n";
  BuildOptions o;
  o.volume = "backups";
  o.scheme = Scheme::VolumeKey;
  o.volumeKeyFile = keyFile;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  fs::path img = dir_ / "v.img";
  const fs::path def = cfg_ / "vorn-backups.key";

  Result r = vorn(cat({"export", "open", "--out", img.string()}, paths(e)));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn: --key is required: the volume's key file (not found at " + def.string() + ")\n");

  fs::create_directories(cfg_);
  writeFile(def, keyFile);
  r = vorn(cat({"export", "open", "--out", img.string(), "-o", "json"}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sameFile(img, small()));
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["key_fingerprint"], e.manifest.encryption.key_fingerprint);
  EXPECT_EQ(j["blocks_written"], e.storedBlocks);

  r = vorn(cat({"export", "open", "--out", img.string()}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("key " + def.string() + " accepted\n"));

  // The wrong key file is refused before anything is written.
  writeFile(dir_ / "wrong.key", "not the password\n");
  fs::path img2 = dir_ / "w.img";
  r = vorn(cat({"export", "open", "--out", img2.string(), "--key", (dir_ / "wrong.key").string()}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("this is not the key volume backups was written with (the volume's key has fingerprint " +
                               e.manifest.encryption.key_fingerprint + ")"));
  EXPECT_FALSE(fs::exists(img2));
}

TEST_F(ExportE2E, OpenWithMissingParts) {
  BuildOptions o;
  o.parts = 3;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  fs::path img = dir_ / "holes.img";
  Result r = vorn(cat({"export", "open", "--out", img.string()}, paths(e, {0, 2})));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "vorn: part(s) [2] of this export were not given; the image would have holes where their blocks belong "
            "(--allow-missing to write it anyway)\n");
  EXPECT_FALSE(fs::exists(img));

  r = vorn(cat({"export", "open", "--out", img.string(), "--allow-missing"}, paths(e, {0, 2})));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto& p2 = e.manifest.parts[1];
  EXPECT_EQ(r.out, fmt::format("{}: {} bytes, {} blocks written, 0 were zero; parts [2] were NOT given, their blocks are holes\n",
                               img.string(), kSmall, e.storedBlocks - p2.blocks));
  // Equal to the volume with part 2's blocks zeroed.
  fs::path want = dir_ / "want.img";
  std::string v = readFile(small());
  for (std::uint32_t n = p2.first_block; n <= p2.last_block; n++)
    std::memset(v.data() + static_cast<std::size_t>(n) * 65536, 0, 65536);
  writeFile(want, v);
  EXPECT_TRUE(sameFile(img, want));

  r = vorn(cat({"export", "open", "--out", img.string(), "--allow-missing", "-o", "json"}, paths(e, {0, 2})));
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["missing_parts"], nlohmann::json::array({2}));
}

TEST_F(ExportE2E, OpenNeverWritesOverTheExport) {
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const std::string zipBefore = readFile(e.parts[1]);
  const fs::path index = e.parts[0] / "index.jsonl";
  const std::string indexBefore = readFile(index);
  for (const fs::path& out : {e.parts[1], index, e.parts[0] / "blocks" / ".." / "index.jsonl"}) {
    Result r = vorn(cat({"export", "open", "--out", out.string()}, paths(e)));
    EXPECT_EQ(r.code, 2) << out;
    EXPECT_EQ(r.err, "vorn: --out " + out.string() + " is a file of the export itself; write the image elsewhere\n");
  }
  EXPECT_EQ(readFile(e.parts[1]), zipBefore);
  EXPECT_EQ(readFile(index), indexBefore);
}

// --out a symbolic link: the file it names (also through another link, and
// one the link names before it is there) takes the image whole, and the link
// stays as it was, naming it. A link to a file of the export, or to what is
// not a regular file, is refused as that file is, and nothing changes.
TEST_F(ExportE2E, OpenWritesTheFileALinkAtOutNames) {
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const fs::path w = dir_ / "w", big = dir_ / "big";
  fs::create_directories(w);
  fs::create_directories(big);
  writeFile(big / "vol.img", "an earlier image\n", 0644);
  fs::create_hard_link(big / "vol.img", dir_ / "kept.img");
  fs::create_symlink("../big/vol.img", w / "chain");
  ASSERT_EQ(::mkfifo((big / "fifo").c_str(), 0600), 0);
  const fs::path out = w / "current.img";
  struct Case {
    std::string link;
    fs::path named;  // empty: refused
    std::string err;
  } cases[] = {
      {"../big/vol.img", big / "vol.img", ""},
      {"chain", big / "vol.img", ""},
      {(big / "new.img").string(), big / "new.img", ""},
      {"../big/fifo", {}, "vorn: --out " + out.string() + " is not a regular file or a disk\n"},
      {"/dev/null", {}, "vorn: --out " + out.string() + " is not a regular file or a disk\n"},
      {e.parts[1].string(), {}, "vorn: --out " + out.string() + " is a file of the export itself; write the image elsewhere\n"},
      {(e.parts[0] / "index.jsonl").string(), {},
       "vorn: --out " + out.string() + " is a file of the export itself; write the image elsewhere\n"},
  };
  const std::string zipBefore = readFile(e.parts[1]), indexBefore = readFile(e.parts[0] / "index.jsonl");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove(out);
    fs::create_symlink(c.link, out);
    Result r = vorn(cat({"export", "open", "--out", out.string()}, paths(e)));
    EXPECT_EQ(fs::read_symlink(out), c.link);
    if (c.named.empty()) {
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.err, c.err);
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith(out.string() + ": "));
    EXPECT_TRUE(sameFile(c.named, small()));
    EXPECT_EQ(modeOf(c.named), 0600u);
  }
  // Written in place, as it has a second name: that name holds the image too.
  EXPECT_TRUE(sameFile(dir_ / "kept.img", small()));
  EXPECT_EQ(shOut("ls -A '" + w.string() + "' '" + big.string() + "'"),
            big.string() + ":\nfifo\nnew.img\nvol.img\n\n" + w.string() + ":\nchain\ncurrent.img\n");
  EXPECT_EQ(readFile(e.parts[1]), zipBefore);
  EXPECT_EQ(readFile(e.parts[0] / "index.jsonl"), indexBefore);
}

// `extract --to` the export itself, however the folder is named (a part,
// through blocks/.., by a symlink, relative, a new folder inside a part, a
// folder holding parts), and `open --out` a new file inside a part: refused
// before anything is written, and every part still verifies.
TEST_F(ExportE2E, ExtractAndOpenNeverWriteIntoTheExport) {
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const fs::path p1 = e.parts[0], zip = e.parts[1], out = dir_ / "out";
  fs::create_directory_symlink(p1, dir_ / "link");
  auto listing = [&] { return sh("cd '" + dir_.string() + "' && find . -printf '%p %s %T@\\n' | sort").out; };
  const std::string before = listing();
  struct Case {
    fs::path to;
    std::string how;
    fs::path part;
  } cases[] = {
      {p1, "is", p1},
      {p1 / "blocks" / "..", "is", p1},
      {dir_ / "link", "is", p1},
      {zip, "is", zip},
      {p1 / "blocks", "lies inside", p1},
      {p1 / "new" / "folder", "lies inside", p1},
      {dir_ / "link" / "new", "lies inside", p1},
      {out / "elsewhere" / ".." / p1.filename() / "new", "lies inside", p1},
      {out, "holds", p1},
      {dir_, "holds", p1},
  };
  for (const auto& c : cases) {
    Result r = vorn(cat({"export", "extract", "--to", c.to.string()}, paths(e)));
    EXPECT_EQ(r.code, 2) << c.to;
    EXPECT_EQ(r.err, fmt::format("vorn: --to {} {} {}, a part of the export; extract into a folder outside the export\n",
                                 c.to.string(), c.how, c.part.string()));
  }
  // Named from inside the folder that holds the parts.
  Result r = sh(fmt::format("cd '{}' && exec '{}' export extract . --to '{}/blocks/..'", out.string(), VORN_BIN,
                            p1.filename().string()));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, fmt::format("vorn: --to {}/blocks/.. is {}, a part of the export; extract into a folder outside "
                               "the export\n",
                               p1.filename().string(), p1.filename().string()));
  r = vorn(cat({"export", "open", "--out", (p1 / "new.img").string()}, paths(e)));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, fmt::format("vorn: --out {} lies inside {}, a part of the export; write the image elsewhere\n",
                               (p1 / "new.img").string(), p1.string()));
  EXPECT_EQ(listing(), before);
  r = vorn(cat({"export", "verify"}, paths(e)));
  EXPECT_EQ(r.code, 0) << r.err;
}

// An export whose parts do not hold together, each part's checksum list
// rewritten to match what was changed so that every checksum matches:
// verify lists what is wrong and exits 1; open and extract refuse it with
// the first problem, before anything is written.
TEST_F(ExportE2E, VerifyOpenAndExtractAgreeOnAnExportThatDoesNotHoldTogether) {
  // Rewrites the lines of `files` in a part's checksum list from their
  // bytes now; `drop` leaves a file's line out.
  auto relist = [](const fs::path& part, const std::vector<std::string>& files, const std::string& drop = "") {
    exports::Sums sums;
    std::istringstream lines(readFile(part / "SHA256SUMS"));
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(66);
      if (name == drop) continue;
      const bool again = std::find(files.begin(), files.end(), name) != files.end();
      sums.add(name, again ? vorn::text::sha256Hex(readFile(part / name)) : line.substr(0, 64));
    }
    writeFile(part / "SHA256SUMS", sums.bytes());
  };
  // Removes the last line of a part's index: that block's key and size.
  auto dropLastIndexLine = [](const fs::path& part) {
    std::string index = readFile(part / "index.jsonl");
    const auto at = index.rfind('\n', index.size() - 2) + 1;
    auto last = nlohmann::json::parse(index.substr(at));
    writeFile(part / "index.jsonl", index.substr(0, at));
    return std::pair{last["key"].get<std::string>(), last["size"].get<std::int64_t>()};
  };
  auto editManifest = [](const fs::path& part, const std::function<void(exports::Manifest&)>& change) {
    auto m = exports::ParseManifest(readFile(part / "vorn-export.json")).value();
    change(m);
    writeFile(part / "vorn-export.json", exports::RenderManifest(m).value());
  };
  struct Case {
    std::string what;
    // Damages the export; the problems verify lists.
    std::function<std::vector<std::string>(const BuiltExport&)> damage;
  } cases[] = {
      {"an index that lost a line",
       [&](const BuiltExport& e) {
         auto [key, size] = dropLastIndexLine(e.parts[0]);
         relist(e.parts[0], {"index.jsonl"});
         const auto& rec = e.manifest.parts[0];
         return std::vector<std::string>{
             fmt::format("part 1: blocks/{} is not in index.jsonl", key),
             fmt::format("part 1: index.jsonl lists {} blocks but the manifest says {}", rec.blocks - 1, rec.blocks),
             fmt::format("part 1: index.jsonl's blocks hold {} bytes but the manifest says {}", rec.bytes - size,
                         rec.bytes)};
       }},
      {"one manifest's size",
       [&](const BuiltExport& e) {
         editManifest(e.parts[1], [](exports::Manifest& m) { m.blocks.size_bytes += 4096; });
         relist(e.parts[1], {"vorn-export.json"});
         return std::vector<std::string>{"part 2: vorn-export.json disagrees with part 1's on more than the part "
                                         "number; one of them is damaged or altered"};
       }},
      {"one manifest's list of parts",
       [&](const BuiltExport& e) {
         editManifest(e.parts[1], [](exports::Manifest& m) { m.parts[0].dir += "x"; });
         relist(e.parts[1], {"vorn-export.json"});
         return std::vector<std::string>{"part 2: vorn-export.json disagrees with part 1's on more than the part "
                                         "number; one of them is damaged or altered"};
       }},
      {"one manifest's block size",
       [&](const BuiltExport& e) {
         editManifest(e.parts[0], [](exports::Manifest& m) { m.blocks.block_bytes = 32768; });
         relist(e.parts[0], {"vorn-export.json"});
         return std::vector<std::string>{"part 2: vorn-export.json disagrees with part 1's on more than the part "
                                         "number; one of them is damaged or altered"};
       }},
      {"the index left out of the checksum list",
       [&](const BuiltExport& e) {
         relist(e.parts[0], {}, "index.jsonl");
         return std::vector<std::string>{"part 1: index.jsonl is not in SHA256SUMS"};
       }},
      {"a block dropped from an index, every manifest's counts lowered to match",
       [&](const BuiltExport& e) {
         auto [key, size] = dropLastIndexLine(e.parts[0]);
         for (const auto& part : e.parts) {
           editManifest(part, [](exports::Manifest& m) {
             m.parts[0].blocks--;
             m.blocks.exported--;
           });
           relist(part, {"index.jsonl", "vorn-export.json"});
         }
         const auto& rec = e.manifest.parts[0];
         return std::vector<std::string>{
             fmt::format("part 1: blocks/{} is not in index.jsonl", key),
             fmt::format("part 1: index.jsonl's blocks hold {} bytes but the manifest says {}", rec.bytes - size,
                         rec.bytes)};
       }},
      {"a block file no index names",
       [&](const BuiltExport& e) {
         writeFile(e.parts[1] / "blocks/00ffffff", "stray\n");
         return std::vector<std::string>{"part 2: blocks/00ffffff is not in index.jsonl"};
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    BuildOptions o;
    o.parts = 2;
    const fs::path at = dir_ / std::to_string(i);
    BuiltExport e = buildExport(small(), at / "out", o);
    const std::vector<std::string> bad = c.damage(e);
    Result r = vorn(cat({"export", "verify", "-o", "json"}, paths(e)));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["bad"], bad);
    r = vorn(cat({"export", "verify"}, paths(e)));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith(fmt::format("vorn: {} problem(s):\n  {}\n", bad.size(), bad.front())));

    // The first problem, named by its part's path.
    const std::size_t n = std::stoul(bad.front().substr(5));
    std::string more = bad.size() == 1   ? ""
                       : bad.size() == 2 ? "1 more problem; "
                                         : fmt::format("{} more problems; ", bad.size() - 1);
    const std::string refusal =
        fmt::format("vorn: {}: {}; the part is damaged or altered ({}`vorn export verify` shows the rest)\n",
                    e.parts[n - 1].string(), bad.front().substr(bad.front().find(": ") + 2), more);
    const fs::path img = at / "v.img", to = at / "files";
    r = vorn(cat({"export", "open", "--out", img.string()}, paths(e)));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, refusal);
    r = vorn(cat({"export", "extract", "--to", to.string()}, paths(e)));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(sh("ls '" + at.string() + "'").out, "out\n");
  }
}

// One damaged byte in a part's manifest: `open` refuses and names the file,
// where it once wrote a wrong image and said so with exit code 0.
TEST_F(ExportE2E, OpenRefusesADamagedManifestAndNamesIt) {
  BuildOptions o;
  o.parts = 2;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const fs::path man = e.parts[0] / "vorn-export.json";
  std::string text = readFile(man);
  text.replace(text.find("\"block_bytes\": 65536"), 20, "\"block_bytes\": 65537");
  writeFile(man, text);
  fs::path img = dir_ / "damaged.img";
  Result r = vorn(cat({"export", "open", "--out", img.string()}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vorn: " + e.parts[0].string() +
                       ": vorn-export.json: checksum mismatch (damaged or altered); the part is damaged or altered "
                       "(1 more problem; `vorn export verify` shows the rest)\n");
  EXPECT_FALSE(fs::exists(img));
}

// A part whose checksum list is gone, its volume size then cut down: `open`
// and `extract` refuse it and name it, where they once wrote a short image
// or short files and said so with exit code 0.
TEST_F(ExportE2E, APartWithoutItsChecksumListIsRefused) {
  BuiltExport e = buildExport(small(), dir_ / "out", BuildOptions{});
  fs::remove(e.parts[0] / "SHA256SUMS");
  const fs::path man = e.parts[0] / "vorn-export.json";
  std::string text = readFile(man);
  const auto at = text.find("\"size_bytes\": ") + 14;
  text.replace(at, text.find_first_not_of("0123456789", at) - at, "4000000");
  writeFile(man, text);
  const std::string refusal =
      "vorn: " + e.parts[0].string() + ": SHA256SUMS is missing; the part is damaged or altered (";
  fs::path img = dir_ / "short.img";
  Result r = vorn(cat({"export", "open", "--out", img.string()}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith(refusal));
  EXPECT_FALSE(fs::exists(img));
  fs::path to = dir_ / "files";
  r = vorn(cat({"export", "extract", "--to", to.string()}, paths(e)));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith(refusal));
  EXPECT_FALSE(fs::exists(to) && !fs::is_empty(to));
}

// ---- extract ---------------------------------------------------------------------

// The files come out the same read through the bundle (decoded block by block,
// a zip part among them) as from the image, and as the folder mke2fs was given.
TEST_F(ExportE2E, ExtractThroughTheBundleEqualsTheImageAndTheSource) {
  auto [pub, key] = keygen();
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  o.scheme = Scheme::Recipient;
  o.recipientPublic = pub;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const fs::path viaBundle = dir_ / "a", viaImage = dir_ / "b";
  Result r = vorn(cat({"export", "extract", "--key", key, "--to", viaBundle.string()}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("key " + key + " accepted\n" + viaBundle.string() + ": 4 files, 3 directories, 1 symlinks, "));
  r = vorn({"export", "extract", "--image", small().string(), "--to", viaImage.string(), "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["dest"], viaImage.string());
  EXPECT_EQ(j["files"], 4);
  EXPECT_FALSE(j.contains("skipped"));
  EXPECT_EQ(sh("diff -r --no-dereference '" + viaBundle.string() + "' '" + viaImage.string() + "'").out, "");
  EXPECT_EQ(sh("diff -r --no-dereference '" + (*root_ / "small-src") + "' '" + viaBundle.string() + "'").out,
            "Only in " + viaBundle.string() + ": lost+found\n");
  // Again over the first: a folder the user changed keeps its mode and
  // time, and the result line says so.
  ASSERT_EQ(::chmod((viaBundle / "lost+found").c_str(), 0750), 0);
  r = vorn({"export", "extract", "--image", small().string(), "--to", viaBundle.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("; 1 folder that was there kept its own mode and time:\n  /lost+found: kept its mode "
                               "0750 and time "));
  EXPECT_EQ(fs::status(viaBundle / "lost+found").permissions(), fs::perms(0750));
}

// A copy of a volume taken while it was mounted comes out through the
// bundle as the kernel's mount of it holds, its journal replayed and said
// so; one whose journal lies on another device comes out as its home blocks
// stand, said on stderr, with exit code 1.
TEST_F(ExportE2E, ExtractReplaysTheJournalOfACopyTakenWhileMounted) {
  const fs::path img = dir_ / "copy.img";
  writeFile(img.string(), journalFixture("ordered-v3"));
  BuiltExport e = buildExport(img, dir_ / "out", BuildOptions{});
  const fs::path to = dir_ / "files";
  Result r = vorn(cat({"export", "extract", "--to", to.string()}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::EndsWith(fmt::format("; the journal was replayed: {} transactions applied\n",
                                                     journalFixtureTransactions("ordered-v3"))));
  EXPECT_EQ(treeManifest(to), fixtureText(journalFixtureDir() + "ordered-v3.sums"));

  const fs::path ext = dir_ / "external.img", out = dir_ / "ext";
  writeFile(ext.string(), journalFixture("external"));
  const std::string why =
      "the journal was not replayed: the journal lies on another device (an external journal), which the image does "
      "not hold; the volume's last changes may be missing or mixed with older data";
  r = vorn({"export", "extract", "--image", ext.string(), "--to", out.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vorn: " + out.string() + " holds the volume as its home blocks stand: " + why + "\n");
  EXPECT_THAT(r.out, StartsWith(why + "\n"));
  EXPECT_THAT(r.out, HasSubstr(" bytes; the journal was NOT replayed (see below)\n"));
  EXPECT_EQ(treeManifest(out), fixtureText(journalFixtureDir() + "external.sums"));
  r = vorn({"export", "extract", "--image", ext.string(), "--to", out.string(), "-o", "json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["journal"],
            nlohmann::json::parse(R"({"replayed": false, "transactions": 0, "problem": "the journal lies on another )"
                                  R"(device (an external journal), which the image does not hold"})"));
}

// A copy taken while a file was being extended with O_DIRECT writes comes
// out, through the bundle and through --image, as the kernel's mount of it
// holds: the file read to its size, one removed while open let go, said in
// the result line and the JSON report.
TEST_F(ExportE2E, ExtractFinishesTheFilesACrashLeftHalfWay) {
  const std::string name = "extend-4k-orphan-file";
  const fs::path img = dir_ / "orphans.img";
  writeFile(img.string(), journalFixture(name, orphanFixtureDir()));
  const std::string finished = "; files a crash left half-way were finished: 1 file read to its size, 1 file removed "
                               "while open let go\n";
  BuiltExport e = buildExport(img, dir_ / "out", BuildOptions{});
  const fs::path viaBundle = dir_ / "bundle", viaImage = dir_ / "image";
  Result r = vorn(cat({"export", "extract", "--to", viaBundle.string()}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::EndsWith(finished));
  EXPECT_EQ(treeManifest(viaBundle), fixtureText(orphanFixtureDir() + name + ".sums"));
  r = vorn({"export", "extract", "--image", img.string(), "--to", viaImage.string(), "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["orphans"], nlohmann::json::parse(R"({"truncated": 1, "deleted": 1})"));
  EXPECT_EQ(treeManifest(viaImage), fixtureText(orphanFixtureDir() + name + ".sums"));
  // Where a killed run leaves its record, and that the next run finishes it.
  r = vorn({"export", "extract", "--help"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("A run that is killed or stopped leaves its record in --to itself\n"
                               "(.vorn-extract-<id>.lock and .vorn-extract-<id>.dirs, with the\n"
                               "folders it made still private); the next run into the same folder\n"
                               "finishes them and removes the record."));
}

TEST_F(ExportE2E, ExtractChecksItsArgumentsAndRefusesWhatItCannotRead) {
  BuildOptions o;
  o.parts = 2;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const std::string to = (dir_ / "to").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {cat({"export", "extract"}, paths(e)), 2, "vorn: --to is required\n"},
      {{"export", "extract", "--to", to}, 2, "vorn: give the export directory (or --image)\n"},
      {cat({"export", "extract", "--to", to, "--image", small().string()}, paths(e)), 2,
       "vorn: --image and an export directory exclude each other\n"},
      {{"export", "extract", "--to", to, "--image", (dir_ / "absent.img").string()}, 4,
       "vorn: open " + (dir_ / "absent.img").string() + ": No such file or directory\n"},
      {cat({"export", "extract", "--to", to}, paths(e, {0})), 1,
       "vorn: part(s) [2] of this export were not given; files on them would come out damaged (--allow-missing to go on "
       "anyway)\n"},
  };
  for (const auto& c : cases) {
    Result r = vorn(c.args);
    EXPECT_EQ(r.code, c.code) << c.err << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(to));

  BuildOptions iscsi;
  iscsi.presentation = "iscsi";
  BuiltExport d = buildExport(small(), dir_ / "iscsi", iscsi);
  Result r = vorn({"export", "extract", "--to", to, d.parts[0].string()});
  EXPECT_EQ(r.code, 5);
  EXPECT_THAT(r.err, StartsWith("vorn: volume vol was an iSCSI disk: the filesystem on it is the one you formatted it "
                                "with, which vorn does not read. Write the disk image instead:\n  vorn export open " +
                                d.parts[0].string() + " --out vol.img\nand attach it:\n"));
}

// With --allow-missing, what needs a block of a part that was not given is
// listed as not extracted (never written with zeros in its place), the run
// ends with code 1, and the result line names the parts.
TEST_F(ExportE2E, ExtractWithMissingPartsListsWhatNeedsThem) {
  BuildOptions o;
  o.parts = 3;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const fs::path to = dir_ / "to";
  Result r = vorn(cat({"export", "extract", "--to", to.string(), "--allow-missing"}, paths(e, {0, 2})));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("; parts [2] were NOT given, what needs their blocks was not extracted; "));
  EXPECT_THAT(r.out, HasSubstr("lies in part 2, which was not given"));
  EXPECT_THAT(r.err, HasSubstr("could not be extracted: " + to.string() + " is incomplete, first: "));
  // Whatever came out is what the volume holds.
  const fs::path src = *root_ / "small-src";
  int files = 0;
  for (const auto& f : fs::recursive_directory_iterator(to)) {
    if (f.is_symlink() || !f.is_regular_file()) continue;
    files++;
    EXPECT_TRUE(readFile(f.path()) == readFile(src / fs::relative(f.path(), to))) << f.path();
  }
  EXPECT_GE(files, 1);
}

// An error that ends the extraction (a folder that cannot be made) comes
// with the report of what was extracted before it.
TEST_F(ExportE2E, ExtractStoppedByAnErrorReportsWhatCameOut) {
  BuiltExport e = buildExport(small(), dir_ / "out", BuildOptions{});
  const fs::path to = dir_ / "to";
  fs::create_directories(to);
  const bool immutable = sh("chattr +i '" + to.string() + "' 2>/dev/null").code == 0;
  if (!immutable) {
    if (::geteuid() == 0) GTEST_SKIP() << "no folder can be made unwritable for root here";
    fs::permissions(to, fs::perms(0555));
  }
  Result r = vorn({"export", "extract", "--to", to.string(), e.parts[0].string()});
  if (immutable) sh("chattr -i '" + to.string() + "'");
  else fs::permissions(to, fs::perms(0755));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, ::testing::MatchesRegex("vorn: mkdir " + to.string() + "/[a-z+]+: (Operation not permitted|Permission denied)\n"));
  EXPECT_THAT(r.out, ::testing::MatchesRegex("(.|\n)*extraction stopped by the error below; so far " + to.string() +
                                             ": 0 files, 0 directories, [0-9]+ symlinks, 0 bytes(.|\n)*"));
}

// An image mounted where --to points: refused before anything is written,
// as extracting there would copy the destination into itself.
TEST_F(ExportE2E, ExtractRefusesAFolderOnTheImagesOwnMount) {
  const fs::path img = dir_ / "vol.img", mnt = dir_ / "mnt";
  fs::copy_file(small(), img);
  fs::create_directories(mnt);
  if (sh("mount -o loop '" + img.string() + "' '" + mnt.string() + "' 2>&1").code != 0)
    GTEST_SKIP() << "cannot mount a loop device here";
  const fs::path to = mnt / "restore";
  Result r = vorn({"export", "extract", "--image", img.string(), "--to", to.string()});
  const bool made = fs::exists(to);
  sh("umount '" + mnt.string() + "'");
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.err, "vorn: --to " + to.string() + " lies on the file system that --image " + img.string() +
                       " holds (it is mounted): extracting there would write into what is being read; choose a "
                       "folder elsewhere\n");
  EXPECT_FALSE(made);
}

// Extraction holds a bounded number of descriptors whatever the tree's width
// or depth: under a low `ulimit -n` (set in the child) a 200 MiB file followed
// by 3,000 folders, and a chain of folders 300 deep, come out byte for byte
// as `debugfs rdump` writes them.
TEST_F(ExportE2E, ExtractHoldsFewDescriptorsWhateverTheTreesShape) {
  if (sh("command -v debugfs").code != 0) GTEST_SKIP() << "e2fsprogs is not installed";
  // Wide: mke2fs puts the large file in, debugfs then adds the folders after
  // it, so the walk meets them while the file is still being copied.
  const fs::path wide = dir_ / "wide.img", wsrc = dir_ / "wide-src";
  fs::create_directories(wsrc);
  std::string cmds = "mkdir z\n";
  for (int i = 0; i < 3000; i++) cmds += fmt::format("mkdir z/e{}\n", i);
  writeFile(dir_ / "wide.cmds", cmds);
  Result r = sh(fmt::format("head -c 200M /dev/urandom > '{0}/big.bin' && truncate -s 300M '{1}' && "
                            "mke2fs -q -F -t ext4 -d '{0}' '{1}' && rm -r '{0}' && debugfs -w -f '{2}' '{1}' >/dev/null",
                            wsrc.string(), wide.string(), (dir_ / "wide.cmds").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  // Deep: a chain of 300 folders with a file at the bottom.
  const fs::path deep = dir_ / "deep.img", dsrc = dir_ / "deep-src";
  fs::path bottom = dsrc;
  for (int i = 0; i < 300; i++) bottom /= "d";
  fs::create_directories(bottom);
  writeFile(bottom / "f", "at the bottom\n");
  r = sh(fmt::format("truncate -s 64M '{0}' && mke2fs -q -F -t ext4 -d '{1}' '{0}'", deep.string(), dsrc.string()));
  ASSERT_EQ(r.code, 0) << r.err;

  struct Case {
    fs::path img;
    int limit;
  } cases[] = {{wide, 1024}, {wide, 256}, {deep, 256}};
  for (const auto& c : cases) {
    const fs::path ours = dir_ / "ours", base = dir_ / "base";
    fs::remove_all(ours);
    fs::remove_all(base);
    fs::create_directories(base);
    r = sh(fmt::format("ulimit -n {} && exec '{}' export extract --image '{}' --to '{}' -q", c.limit, VORN_BIN,
                       c.img.string(), ours.string()));
    EXPECT_EQ(r.code, 0) << c.img.filename() << " under ulimit -n " << c.limit << ": " << r.err;
    ASSERT_EQ(sh(fmt::format("debugfs -R 'rdump / {}' '{}' 2>/dev/null", base.string(), c.img.string())).code, 0);
    Result diff = sh(fmt::format("diff -r --no-dereference '{}' '{}'", ours.string(), base.string()));
    EXPECT_EQ(diff.code, 0) << c.img.filename() << " under ulimit -n " << c.limit << ": " << diff.out.substr(0, 400);
  }
  EXPECT_TRUE(fs::exists(dir_ / "ours" / bottom.lexically_relative(dsrc) / "f"));

  // Out of descriptors all the same (a limit below what any run needs, above
  // the three standard ones, the image, the pipe that takes Ctrl-C and the
  // target): the error says so, naming what could not be opened. A sanitized build can't
  // take this step: the sanitizer's runtime opens a pipe to check memory it
  // is about to read, and with no descriptor left it reports a fault of its own.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "out of descriptors, a sanitized vorn's runtime cannot check memory";
#endif
  r = sh(fmt::format("ulimit -n 7 && exec '{}' export extract --image '{}' --to '{}' -q", VORN_BIN, wide.string(),
                     (dir_ / "few").string()));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::MatchesRegex("vorn: open .*/few/.*: Too many open files\n"));
}

TEST_F(ExportE2E, OpenVHDIsAFixedDiskQemuReads) {
  if (sh("command -v qemu-img").code != 0) GTEST_SKIP() << "qemu-img is not installed";
  BuildOptions o;
  o.blockBytes = 1 << 20;
  o.presentation = "iscsi";
  o.storeZeroEvery = 3;
  BuiltExport e = buildExport(large(), dir_ / "out", o);
  fs::path vhd = dir_ / "disk.vhd";
  Result r = vorn(cat({"export", "open", "--out", vhd.string(), "--vhd"}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  // The result line, then how to attach the disk, for an image that carries its footer.
  EXPECT_EQ(r.out, fmt::format("{}: {} bytes, {} blocks written, {} were zero (fixed VHD footer added)\n"
                               "this was an iSCSI disk; the filesystem on it is the one you formatted it with. "
                               "To attach the image:\n{}\n",
                               vhd.string(), kLarge, e.storedBlocks - e.storedZeroBlocks, e.storedZeroBlocks,
                               exports::MountInstructions(vhd.string(), true)));
  EXPECT_THAT(r.out, HasSubstr("Windows: " + vhd.string() + " carries a VHD footer: Disk Management"));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(vhd)), kLarge + 512);
  EXPECT_EQ(sh(fmt::format("cmp -n {} '{}' '{}'", kLarge, vhd.string(), large().string())).code, 0);
  // As sparse as a sparse copy of the volume: the empty part of the volume,
  // zero blocks and zero pages inside blocks take no room (the footer one page).
  fs::path copy = dir_ / "copy.img";
  ASSERT_EQ(sh("cp --sparse=always '" + large().string() + "' '" + copy.string() + "'").code, 0);
  EXPECT_LE(allocated(vhd), allocated(copy) + 4096 + 16384);

  Result info = sh("qemu-img info -f vpc --output=json '" + vhd.string() + "'");
  ASSERT_EQ(info.code, 0) << info.err;
  auto j = nlohmann::json::parse(info.out);
  EXPECT_EQ(j["format"], "vpc");
  EXPECT_EQ(j["virtual-size"], kLarge);
  Result cmp = sh("qemu-img compare -f raw -F vpc '" + large().string() + "' '" + vhd.string() + "'");
  EXPECT_EQ(cmp.code, 0) << cmp.out << cmp.err;

  // Without the footer the Windows step first writes the image again with one;
  // JSON and --quiet print no instructions.
  fs::path raw = dir_ / "disk.img";
  r = vorn(cat({"export", "open", "--out", raw.string()}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" were zero\nthis was an iSCSI disk; the filesystem on it is the one you formatted it "
                               "with. To attach the image:\nWindows: vorn export open ... --out " +
                               (dir_ / "disk.vhd").string() + " --vhd  (adds a VHD footer), then\n"));
  EXPECT_THAT(r.out, HasSubstr("-readonly " + raw.string() + "\n"));
  for (const char* quiet : {"-q", "-ojson"}) {
    r = vorn(cat({"export", "open", "--out", raw.string(), quiet}, paths(e)));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("iSCSI"))) << quiet;
  }

  // The geometry qemu-img gives a fixed disk of that size.
  fs::path q = dir_ / "q.vhd";
  ASSERT_EQ(sh(fmt::format("qemu-img create -q -f vpc -o subformat=fixed '{}' {}", q.string(), kLarge)).code, 0);
  auto geometry = [](const fs::path& p) { return readFile(p).substr(fs::file_size(p) - 512 + 56, 4); };
  EXPECT_EQ(geometry(vhd), geometry(q));

  // A volume larger than a VHD can describe is refused before anything is written.
  BuildOptions big;
  big.sizeOverride = exports::kMaxVHDSize + 4096;
  BuiltExport h = buildExport(small(), dir_ / "huge", big);
  fs::path hv = dir_ / "huge.vhd";
  r = vorn(cat({"export", "open", "--out", hv.string(), "--vhd"}, paths(h)));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, fmt::format("vorn: --vhd: a VHD holds at most 2190433320960 bytes (2040 GiB); this volume is {} bytes\n",
                               exports::kMaxVHDSize + 4096));
  EXPECT_FALSE(fs::exists(hv));

  // A volume that ends inside a sector is written rounded up to the next
  // whole one, and the result line gives that size and says so.
  BuildOptions odd;
  odd.sizeOverride = kSmall + 100;
  BuiltExport oe = buildExport(small(), dir_ / "odd", odd);
  fs::path ov = dir_ / "odd.vhd";
  r = vorn(cat({"export", "open", "--out", ov.string(), "--vhd"}, paths(oe)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith(fmt::format("{}: {} bytes (the volume's {} rounded up to whole 512-byte sectors), ",
                                            ov.string(), kSmall + 512, kSmall + 100)));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(ov)), kSmall + 512 + 512);
}

// A loop device over a file: a disk the test may write, mount and detach.
struct LoopDisk {
  std::string dev;
  std::string mounted;
  explicit LoopDisk(const fs::path& file) {
    Result r = sh("losetup -f --show '" + file.string() + "'");
    if (r.code == 0) dev = r.out.substr(0, r.out.find('\n'));
  }
  ~LoopDisk() {
    if (!mounted.empty()) sh("umount '" + mounted + "'");
    if (!dev.empty()) sh("losetup -d '" + dev + "'");
  }
};

// A disk as --out is written in place: the image over its first bytes, every
// one of them (the gaps no block fills made zero over what was there), the
// rest of the disk left as it was; never while it is mounted, never when it
// is too small, and with --vhd only when the footer ends the disk. Each
// refusal comes before anything is written.
TEST_F(ExportE2E, OpenWritesADiskInPlaceOrRefusesItUpFront) {
  if (::geteuid() != 0 || sh("command -v losetup").code != 0) GTEST_SKIP() << "loop devices need root and losetup";
  BuildOptions o;
  o.storeZeroEvery = 5;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const std::int64_t tail = 3 << 20;
  const fs::path file = dir_ / "disk.raw";
  const std::string garbage = randomBytes(static_cast<std::size_t>(kSmall + tail), 9);
  writeFile(file, garbage);
  {
    LoopDisk disk(file);
    if (disk.dev.empty()) GTEST_SKIP() << "no loop device could be set up here";
    Result r = vorn(cat({"export", "open", "--out", disk.dev}, paths(e)));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("{}: {} bytes, {} blocks written, {} were zero (the disk holds {} bytes; those past "
                                 "the image were left as they were)\n",
                                 disk.dev, kSmall, e.storedBlocks - e.storedZeroBlocks, e.storedZeroBlocks,
                                 kSmall + tail));
  }
  const std::string got = readFile(file);
  EXPECT_TRUE(got.substr(0, kSmall) == readFile(small())) << "the image on the disk differs from the volume";
  EXPECT_TRUE(got.substr(kSmall) == garbage.substr(kSmall)) << "the disk past the image was changed";

  // Mounted: refused, the disk untouched.
  {
    writeFile(file, garbage);
    ASSERT_EQ(sh("mke2fs -q -F -t ext4 '" + file.string() + "' 2>&1").code, 0);
    const std::string before = readFile(file);
    LoopDisk disk(file);
    ASSERT_FALSE(disk.dev.empty());
    const fs::path mnt = dir_ / "mnt";
    fs::create_directories(mnt);
    // Read-only and without its journal, so that the mount itself writes nothing.
    if (sh("mount -o ro,noload '" + disk.dev + "' '" + mnt.string() + "' 2>&1").code != 0)
      GTEST_SKIP() << "cannot mount here";
    disk.mounted = mnt.string();
    Result r = vorn(cat({"export", "open", "--out", disk.dev}, paths(e)));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vorn: --out " + disk.dev +
                         " is in use (mounted, or held by another program): the image would be written over it; "
                         "unmount it first\n");
    sh("umount '" + mnt.string() + "'");
    disk.mounted.clear();
    EXPECT_TRUE(readFile(file) == before) << "a mounted disk was written";
  }

  // Too small, and with --vhd not ending exactly with the footer: refused.
  struct Case {
    std::int64_t diskBytes;
    bool vhd;
    std::string err;
  };
  const std::vector<Case> refused = {
      {kSmall - 65536, false, fmt::format("holds {} bytes; the image needs {}", kSmall - 65536, kSmall)},
      {kSmall + tail, true,
       fmt::format("holds {} bytes; with a VHD footer it must hold exactly {} (the image's {} bytes and the 512-byte "
                   "footer at its end)",
                   kSmall + tail, kSmall + 512, kSmall)},
  };
  for (const auto& c : refused) {
    const std::string pattern = garbage.substr(0, static_cast<std::size_t>(c.diskBytes));
    writeFile(file, pattern);
    LoopDisk disk(file);
    ASSERT_FALSE(disk.dev.empty());
    std::vector<std::string> args = cat({"export", "open", "--out", disk.dev}, paths(e));
    if (c.vhd) args.push_back("--vhd");
    Result r = vorn(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "vorn: --out " + disk.dev + " " + c.err + "\n");
    EXPECT_TRUE(readFile(file) == pattern) << c.err;
  }

  // A disk of exactly the image and the footer: a fixed VHD qemu-img reads.
  // The volume ends inside a sector, so the image is padded to the next.
  BuildOptions odd;
  odd.sizeOverride = kSmall - 100;
  BuiltExport oe = buildExport(small(), dir_ / "odd", odd);
  writeFile(file, garbage.substr(0, kSmall + 512));
  {
    LoopDisk disk(file);
    ASSERT_FALSE(disk.dev.empty());
    Result r = vorn(cat({"export", "open", "--out", disk.dev, "--vhd"}, paths(oe)));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith(fmt::format("{}: {} bytes (the volume's {} rounded up to whole 512-byte sectors), ",
                                              disk.dev, kSmall, kSmall - 100)));
    EXPECT_THAT(r.out, HasSubstr(" (fixed VHD footer added)\n"));
  }
  const std::string vhd = readFile(file);
  EXPECT_TRUE(vhd.substr(0, kSmall - 100) == readFile(small()).substr(0, kSmall - 100));
  EXPECT_EQ(vhd.substr(kSmall - 100, 100), std::string(100, '\0'));
  if (sh("command -v qemu-img").code == 0) {
    Result info = sh("qemu-img info -f vpc --output=json '" + file.string() + "'");
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["virtual-size"], kSmall);
  }
}

// A loop device set up over a part (its zip file, or a file inside a part
// folder) as --out: the device is a disk of its own, but writing the image
// there writes into the part. Refused before anything is written, and the
// export still verifies.
TEST_F(ExportE2E, OpenRefusesALoopDeviceOverAPart) {
  if (::geteuid() != 0 || sh("command -v losetup").code != 0) GTEST_SKIP() << "loop devices need root and losetup";
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const fs::path p1 = e.parts[0], zip = e.parts[1];
  // A file of part 1 large enough to be a disk: its README.
  struct Case {
    fs::path file;
    std::string says;
  } cases[] = {
      {zip, zip.string()},
      {p1 / "README.txt", (p1 / "README.txt").string() + ", inside " + p1.string()},
      // A hard link to a part's file, outside the part: the same file.
      {dir_ / "alias.txt", (dir_ / "alias.txt").string() + ", a file of " + p1.string()},
  };
  fs::create_hard_link(p1 / "README.txt", dir_ / "alias.txt");
  const std::string zipBefore = readFile(zip), readmeBefore = readFile(p1 / "README.txt");
  for (const auto& c : cases) {
    LoopDisk disk(c.file);
    if (disk.dev.empty()) GTEST_SKIP() << "losetup could not set up a loop device here";
    Result r = vorn(cat({"export", "open", "--out", disk.dev}, paths(e)));
    EXPECT_EQ(r.code, 2) << c.file;
    EXPECT_EQ(r.err, "vorn: --out " + disk.dev + " reads from " + c.says + ", a part of the export; write the image elsewhere\n");
  }
  EXPECT_EQ(readFile(zip), zipBefore);
  EXPECT_EQ(readFile(p1 / "README.txt"), readmeBefore);
  Result r = vorn(cat({"export", "verify"}, paths(e)));
  EXPECT_EQ(r.code, 0) << r.err;
}

// A folder below --to that is a mount of a part (or of a folder inside
// one, or of one holding one) is refused when the walk comes to enter it,
// before anything is made in it: the part stays as it was.
TEST_F(ExportE2E, ExtractRefusesAPartMountedInsideTheTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root (CI runs as root)";
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const fs::path p1 = e.parts[0];
  struct Case {
    fs::path mounted;
    std::string says;
  } cases[] = {
      {p1, "is " + p1.string()},
      {p1 / "blocks", "lies inside " + p1.string()},
      {dir_ / "out", "holds " + p1.string()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mounted);
    const fs::path to = dir_ / ("to" + std::to_string(n++));
    fs::create_directories(to / "docs");
    if (sh("mount --bind '" + c.mounted.string() + "' '" + (to / "docs").string() + "'").code != 0)
      GTEST_SKIP() << "mount --bind is not allowed here";
    Result r = vorn(cat({"export", "extract", "--to", to.string()}, paths(e)));
    sh("umount '" + (to / "docs").string() + "'");
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("vorn: --to " + to.string() + ": the folder " + (to / "docs").string() + " " + c.says +
                                 ", a part of the export; extract into a folder outside the export\n"));
    EXPECT_FALSE(fs::exists(c.mounted / "readme.txt"));
    EXPECT_FALSE(fs::exists(to / "data"));  // refused before anything was written
  }
  Result r = vorn(cat({"export", "verify"}, paths(e)));
  EXPECT_EQ(r.code, 0) << r.err;
}

// Another process swaps the folder named in --to (or --out's folder) with
// a link to a part, again and again (renameat2 RENAME_EXCHANGE), while
// extract and open run: the name is checked and then used again, but what
// is written into is what was opened and checked. Every run either extracts
// into the real folder or is refused; nothing lands in the part, and the
// export still verifies. A few seconds of each.
TEST_F(ExportE2E, ASwappedTargetFolderNeverLeadsIntoAPart) {
  BuildOptions o;
  o.parts = 2;
  o.zipParts = {2};
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const fs::path p1 = e.parts[0];
  const fs::path real = dir_ / "p", link = dir_ / "q";
  fs::create_directories(real);
  fs::create_directory_symlink(p1, link);
  auto partListing = [&] { return sh("cd '" + p1.string() + "' && find . -printf '%p %s %T@\\n' | sort").out; };
  const std::string before = partListing(), zipBefore = readFile(e.parts[1]);
  std::atomic<long> swaps{0};
  auto race = [&](const std::function<Result(int)>& run) {
    std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested())
        if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) swaps++;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int runs = 0;
    for (; std::chrono::steady_clock::now() < until; runs++) {
      Result r = run(runs);
      EXPECT_TRUE(r.code == 0 || r.code == 1 || r.code == 2) << r.code << ": " << r.err;
      if (r.code == 2) {
        EXPECT_THAT(r.err, ::testing::AnyOf(HasSubstr(", a part of the export;"), HasSubstr("is a file of the export itself")));
      }
    }
    swapper.request_stop();
    swapper.join();
    EXPECT_GT(runs, 1);
    // The real folder back under its name.
    struct stat st {};
    if (::lstat(real.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      ASSERT_EQ(::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  };
  race([&](int n) {
    return vorn(cat({"export", "extract", "--to", (real / fmt::format("out{}", n)).string(), "-q"}, paths(e)));
  });
  race([&](int) { return vorn(cat({"export", "open", "--out", (real / "README.txt").string(), "-q"}, paths(e))); });
  EXPECT_GT(swaps.load(), 100);
  EXPECT_EQ(partListing(), before);
  EXPECT_TRUE(readFile(e.parts[1]) == zipBefore);
  Result r = vorn(cat({"export", "verify"}, paths(e)));
  EXPECT_EQ(r.code, 0) << r.err;
  // What came out came out in the real folder, whole.
  for (const auto& out : fs::directory_iterator(real))
    if (out.path().filename().string().starts_with("out") && fs::exists(out.path() / "docs" / "readme.txt")) {
      EXPECT_EQ(readFile(out.path() / "docs" / "readme.txt"), "what the volume holds\n");
    }
}

// ---- what a run that fails leaves behind ------------------------------------------

// The block of an export of `blockBytes` blocks that holds the data 1 MiB
// into a file of the volume image (the filesystem's blocks are 4096 bytes).
std::uint32_t exportBlockOf(const fs::path& img, const std::string& file, std::int64_t blockBytes) {
  Result r = sh(fmt::format("debugfs -R 'bmap {} 256' '{}' 2>/dev/null", file, img.string()));
  return static_cast<std::uint32_t>(std::stoll(r.out) * 4096 / blockBytes);
}

// Extraction goes on past an entry it cannot read or write, removes a file it
// could not write whole, and ends with exit code 1 naming the first failure;
// an entry that is not a file (a fifo) is listed and keeps exit code 0.
TEST_F(ExportE2E, ExtractFailuresRemoveTheFileAndEndWithExitCode1) {
  if (sh("command -v debugfs").code != 0) GTEST_SKIP() << "e2fsprogs is not installed";
  const fs::path withPipe = dir_ / "pipe.img", crafted = dir_ / "crafted.img";
  fs::copy_file(small(), withPipe);
  ASSERT_EQ(sh("debugfs -w -R 'mknod pipe p' '" + withPipe.string() + "' 2>&1").code, 0);
  fs::copy_file(withPipe, crafted);
  // A size with its top bit set: read as a number, it is negative.
  ASSERT_EQ(sh("debugfs -w -R 'sif /docs/readme.txt size 0x8000000000000006' '" + crafted.string() + "' 2>&1").code, 0);
  // An inode whose checksum no longer matches it.
  const fs::path damaged = dir_ / "damaged.img";
  fs::copy_file(withPipe, damaged);
  ASSERT_EQ(sh("debugfs -w -R 'sif /docs/readme.txt checksum 0x1' '" + damaged.string() + "' 2>&1").code, 0);
  // A block holding a file's data, damaged on the media.
  BuildOptions o;
  o.compression = Compression::Plain;
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  const std::string key = exports::BlockName(exportBlockOf(small(), "/data/random.bin", o.blockBytes));
  std::string bytes = readFile(e.parts[0] / "blocks" / key);
  bytes[100] ^= 1;
  writeFile(e.parts[0] / "blocks" / key, bytes);
  // A fifo where a file goes, in a folder of the target.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "docs");
  ASSERT_EQ(::mkfifo((blocked / "docs/readme.txt").c_str(), 0644), 0);
  // A symlink of the user's where a folder goes, naming a folder elsewhere.
  const fs::path linked = dir_ / "linked", elsewhere = dir_ / "elsewhere";
  fs::create_directories(linked);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, linked / "docs");

  const std::string skipPipe = "/pipe: not a file, directory or symlink";
  struct Case {
    std::string name;
    std::string cmd;  // a shell command running vorn, with {to} for the target
    std::string to;
    int code;
    std::vector<std::string> absent;  // files that must not be in the target
    std::string err;                  // what the last line of standard error begins with
  } cases[] = {
      {"a fifo in the volume", "'{vorn}' export extract --image '" + withPipe.string() + "' --to '{to}'",
       (dir_ / "a").string(), 0, {}, ""},
      {"a crafted size", "'{vorn}' export extract --image '" + crafted.string() + "' --to '{to}'",
       (dir_ / "b").string(), 1, {"docs/readme.txt"},
       "vorn: 1 entry could not be extracted: {to} is incomplete, first: /docs/readme.txt: "},
      {"a damaged inode", "'{vorn}' export extract --image '" + damaged.string() + "' --to '{to}'",
       (dir_ / "e").string(), 1, {"docs/readme.txt"},
       "vorn: 1 entry could not be extracted: {to} is incomplete, first: /docs/readme.txt: inode "},
      {"a damaged block", "'{vorn}' export extract '" + e.parts[0].string() + "' --to '{to}'", (dir_ / "c").string(), 1,
       {"data/random.bin"},
       "vorn: 1 file could not be extracted: {to} is incomplete, first: /data/random.bin: cannot copy: block " + key},
      // A file size limit stands for a full disk: every write past it fails.
      {"a full disk", "trap '' XFSZ; ulimit -f 2048; exec '{vorn}' export extract --image '" + small().string() +
                          "' --to '{to}'",
       (dir_ / "d").string(), 1, {"data/random.bin", "data/zeros.bin", "data/mixed.bin"},
       "vorn: 3 files could not be extracted: {to} is incomplete, first: /data/"},
      {"a fifo in the way", "exec timeout 60 '{vorn}' export extract --image '" + small().string() + "' --to '{to}'",
       blocked.string(), 1, {}, "vorn: 1 file could not be extracted: {to} is incomplete, first: /docs/readme.txt: "},
      {"a symlink in the way", "'{vorn}' export extract --image '" + small().string() + "' --to '{to}'", linked.string(),
       1, {}, "vorn: 1 entry could not be extracted: {to} is incomplete, first: /docs: a file is in the way, left as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fill = [&](std::string s) {
      for (auto [k, v] : {std::pair<std::string, std::string>{"{vorn}", VORN_BIN}, {"{to}", c.to}})
        for (std::size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
      return s;
    };
    Result r = sh(fill(c.cmd));
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 0) {
      EXPECT_THAT(r.out, HasSubstr("; 1 skipped:\n  " + skipPipe + "\n"));
    } else {
      std::string last = r.err.substr(r.err.rfind("vorn: "));
      EXPECT_THAT(last, StartsWith(fill(c.err)));
      EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
    }
    for (const auto& f : c.absent) EXPECT_FALSE(fs::exists(fs::path(c.to) / f)) << f;
    // What could be written came out whole.
    if (c.name != "a full disk" && c.name != "a damaged block") {
      EXPECT_TRUE(sameFile(fs::path(c.to) / "data/random.bin", *root_ / "small-src/data/random.bin"));
    }
    EXPECT_EQ(fs::read_symlink(fs::path(c.to) / "link"), "docs/readme.txt");
  }
  // The fifo and the symlink in the way are left as they were.
  EXPECT_TRUE(fs::is_fifo(blocked / "docs/readme.txt"));
  EXPECT_EQ(fs::read_symlink(linked / "docs"), elsewhere);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// `open` writes the image under a temporary name beside --out and puts it in
// place only when it is whole: a wrong key, a full disk or an earlier run that
// was killed leave no image, and an --out that was there stays as it was. The
// key is announced as accepted only once it is known to be the volume's.
TEST_F(ExportE2E, OpenThatFailsLeavesNoImage) {
  BuildOptions o;
  o.scheme = Scheme::VolumeKey;
  o.volumeKeyFile = "the volume's password\n";
  o.keycheck = false;  // the wrong key shows only at the first block
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  writeFile(dir_ / "right.key", o.volumeKeyFile, 0600);
  writeFile(dir_ / "wrong.key", "another password\n", 0600);
  const fs::path out = dir_ / "vol.img", partial = dir_ / "vol.img.partial";

  struct Case {
    std::string name;
    std::string prefix;  // shell set-up before vorn
    std::string key;
    bool outBefore;
    int code;
    std::string err;
  } cases[] = {
      {"wrong key", "", "wrong.key", true, 1, "incorrect block signature"},
      {"wrong key, no --out before", "", "wrong.key", false, 1, "incorrect block signature"},
      // A file size limit stands for a full disk.
      {"full disk", "trap '' XFSZ; ulimit -f 1024; ", "right.key", false, 1, "File too large"},
      {"success", "", "right.key", true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out);
    if (c.outBefore) writeFile(out, "an earlier image\n");
    // Another program's file of that name is left alone; a partial image
    // that a killed run left goes.
    writeFile(partial, "another program's download in progress\n");
    writeFile(dir_ / "vol.img.partial-killedrun001", "left by a run that was killed\n", 0600);
    Result r = sh(fmt::format("{}exec '{}' export open '{}' --key '{}' --out '{}'", c.prefix, VORN_BIN,
                              e.parts[0].string(), (dir_ / c.key).string(), out.string()));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(readFile(partial), "another program's download in progress\n");
    EXPECT_EQ(shOut("find '" + dir_.string() + "' -name 'vol.img.partial-*' ! -name '*-killedrun001'"), "");
    // (removed once a run comes to write its own)
    if (c.code == 0) {
      EXPECT_FALSE(fs::exists(dir_ / "vol.img.partial-killedrun001"));
    }
    if (c.code == 0) {
      EXPECT_THAT(r.out, StartsWith("key " + (dir_ / c.key).string() + " accepted\n"));
      EXPECT_TRUE(sameFile(out, small()));
      EXPECT_EQ(modeOf(out), 0600u);
      continue;
    }
    EXPECT_THAT(r.err, HasSubstr(c.err));
    if (c.key == "wrong.key") {
      EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("accepted")));
    }
    if (c.outBefore)
      EXPECT_TRUE(readFile(out) == "an earlier image\n");
    else
      EXPECT_FALSE(fs::exists(out));
  }
}

// An export of 300 parts, half of them zip files, is verified, opened and
// extracted under a descriptor limit far below the number of parts: parts
// are opened when read, a bounded number at a time.
// Beside --out, only a partial image that a killed run left goes: a file of
// this user's, mode 0600, with one link, that no run holds. Any other file
// under such a name stays as it was and is named on standard error; so is
// a lock file in --to that only looks like an extraction's.
TEST_F(ExportE2E, OnlyTheToolsOwnLeftoversAreRemoved) {
  BuiltExport e = buildExport(small(), dir_ / "out", BuildOptions{});
  const std::string mine = "a download of mine\n";
  auto named = [&](const std::string& name, bool inUse = false) {
    return (dir_ / name).string() + ": named like what vorn leaves behind, but " +
           (inUse ? "in use by another run" : "not made by it (or not known to be)") + "; left as it is";
  };
  writeFile(dir_ / "x.img.partial-killedrun001", "left by a run that was killed\n", 0600);
  writeFile(dir_ / "x.img.partial-usersfile001", mine, 0644);
  writeFile(dir_ / "x.img.partial-hardlinked01", mine, 0600);
  fs::create_hard_link(dir_ / "x.img.partial-hardlinked01", dir_ / "another-name");
  writeFile(dir_ / "x.img.partial-runatwork001", mine, 0600);
  const int held = ::open((dir_ / "x.img.partial-runatwork001").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Result r = vorn(cat({"export", "open", "--out", (dir_ / "x.img").string()}, paths(e)));
  ::close(held);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(named("x.img.partial-usersfile001"),
                                                     named("x.img.partial-hardlinked01"),
                                                     named("x.img.partial-runatwork001", true)));
  EXPECT_FALSE(fs::exists(dir_ / "x.img.partial-killedrun001"));
  for (const char* f : {"x.img.partial-usersfile001", "x.img.partial-hardlinked01", "x.img.partial-runatwork001"})
    EXPECT_EQ(readFile(dir_ / f), mine) << f;
  EXPECT_TRUE(sameFile(dir_ / "x.img", small()));

  const fs::path to = dir_ / "to";
  fs::create_directories(to);
  writeFile(to / ".vorn-extract-usernotes001.lock", mine, 0600);
  r = vorn(cat({"export", "extract", "--to", to.string()}, paths(e)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, named("to/.vorn-extract-usernotes001.lock") + "\n");
  EXPECT_EQ(readFile(to / ".vorn-extract-usernotes001.lock"), mine);
}

TEST_F(ExportE2E, ManyPartsUnderALowDescriptorLimit) {
  BuildOptions o;
  o.blockBytes = 16384;
  o.parts = 300;
  for (int n = 1; n <= o.parts; n += 2) o.zipParts.push_back(n);
  BuiltExport e = buildExport(small(), dir_ / "out", o);
  ASSERT_EQ(e.parts.size(), 300u);
  std::string parts;
  for (const auto& p : e.parts) parts += " '" + p.string() + "'";
  const fs::path img = dir_ / "vol.img", to = dir_ / "to";
  for (const std::string& cmd : {"verify" + parts, "open --out '" + img.string() + "'" + parts,
                                 "extract --to '" + to.string() + "'" + parts}) {
    Result r = sh(fmt::format("ulimit -n 256 && exec '{}' export {}", VORN_BIN, cmd));
    EXPECT_EQ(r.code, 0) << cmd.substr(0, 20) << ": " << r.err.substr(0, 400);
  }
  EXPECT_TRUE(sameFile(img, small()));
  EXPECT_TRUE(sameFile(to / "data/random.bin", *root_ / "small-src/data/random.bin"));
}

// A chain of 3,000 folders with 250-character names (a path of 750,000
// bytes) comes out whole, and extraction's memory stays small: the walk
// holds one path, not a copy of it per level.
TEST_F(ExportE2E, ExtractOfADeepTreeHoldsOnePath) {
  if (sh("command -v debugfs").code != 0 || sh("test -x /usr/bin/time").code != 0)
    GTEST_SKIP() << "needs debugfs and /usr/bin/time";
  const fs::path img = dir_ / "deep.img";
  const std::string name(250, 'n');
  std::string cmds;
  for (int i = 0; i < 3000; i++) cmds += "mkdir " + name + "\ncd " + name + "\n";
  cmds += "write " + (dir_ / "bottom").string() + " f\n";
  writeFile(dir_ / "bottom", "at the bottom\n");
  writeFile(dir_ / "deep.cmds", cmds);
  Result r = sh(fmt::format("truncate -s 64M '{0}' && mke2fs -q -F -t ext4 -N 8192 '{0}' && debugfs -w -f '{1}' '{0}' "
                            ">/dev/null 2>&1",
                            img.string(), (dir_ / "deep.cmds").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path to = dir_ / "to", rss = dir_ / "rss";
  r = sh(fmt::format("/usr/bin/time -f %M -o '{}' '{}' export extract --image '{}' --to '{}' -q", rss.string(), VORN_BIN,
                     img.string(), to.string()));
  ASSERT_EQ(r.code, 0) << r.err.substr(0, 400);
  // The file at the bottom, found by a tool that walks folder by folder.
  EXPECT_EQ(sh("find '" + to.string() + "' -name f -execdir cat {} \\;").out, "at the bottom\n");
#if !defined(__SANITIZE_ADDRESS__)
  const long kib = std::stol(readFile(rss));
  EXPECT_LT(kib, 64 * 1024) << "maximum resident set of " << kib << " KiB";
#endif
  sh("rm -rf '" + to.string() + "'");  // deeper than a path can name: removed folder by folder
}

// Ctrl-C (or SIGTERM) in the middle of a large file: vorn ends with exit
// code 130 at once, the user's file of that name is as it was, and no
// temporary is left in the target.
TEST_F(ExportE2E, ExtractInterruptedMidFileLeavesTheUsersFileAndNoTemporary) {
  const fs::path src = dir_ / "src", img = dir_ / "big.img";
  fs::create_directories(src);
  Result made = sh(fmt::format("head -c 256M /dev/urandom > '{0}/big' && truncate -s 320M '{1}' && "
                               "mke2fs -q -F -t ext4 -d '{0}' '{1}' && rm -r '{0}'",
                               src.string(), img.string()));
  ASSERT_EQ(made.code, 0) << made.err;
  const fs::path to = dir_ / "to", err = dir_ / "err";
  // A temporary of ours in the target holding this much of the file, if any.
  auto underWay = [&](std::uintmax_t bytes) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(to, ec))
      if (e.path().filename().string().starts_with(".vorn-extract-") && e.file_size(ec) >= bytes) return true;
    return false;
  };
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Tried again in the unlikely case that the copy ends before the signal.
    bool interrupted = false;
    for (int attempt = 0; attempt < 3 && !interrupted; attempt++) {
      fs::remove_all(to);
      fs::create_directories(to);
      writeFile(to / "big", "the user's big file\n");
      const std::string cmd = fmt::format("exec '{}' export extract --image '{}' --to '{}' -q 2>'{}'", VORN_BIN,
                                          img.string(), to.string(), err.string());
      const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
      int status = 0;
      bool ended = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!underWay(16 << 20) && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!ended) {
        ::kill(pid, sig);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      if (WEXITSTATUS(status) == 0) continue;  // it was done first
      interrupted = true;
      EXPECT_EQ(WEXITSTATUS(status), 130) << readFile(err);
      EXPECT_EQ(readFile(err), "vorn: interrupted\n");
      EXPECT_EQ(readFile(to / "big"), "the user's big file\n");
      EXPECT_FALSE(underWay(0)) << "a temporary was left";
    }
    EXPECT_TRUE(interrupted);
  }
}

// A fifo or a character device as --out (or as --image) is refused at once,
// never waited on; the partial image is made anew, never through what stands
// under its name.
TEST_F(ExportE2E, OpenAndExtractRefuseAFifoOrADeviceAtOnce) {
  BuiltExport e = buildExport(small(), dir_ / "out", BuildOptions{});
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& out : {fifo.string(), std::string("/dev/null")}) {
    Result r = sh(fmt::format("exec timeout 60 '{}' export open '{}' --out '{}'", VORN_BIN, e.parts[0].string(), out));
    EXPECT_EQ(r.code, 2) << out << ": " << r.err;
    EXPECT_EQ(r.err, "vorn: --out " + out + " is not a regular file or a disk\n");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  Result r = sh(fmt::format("exec timeout 60 '{}' export extract --image '{}' --to '{}'", VORN_BIN, fifo.string(),
                            (dir_ / "to").string()));
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.err, "vorn: --image " + fifo.string() + " is not a regular file or a disk\n");

  // A symlink under a partial image's name: neither followed nor removed.
  const fs::path img = dir_ / "vol.img", victim = dir_ / "victim";
  writeFile(victim, "someone else's\n");
  fs::create_symlink(victim, dir_ / "vol.img.partial");
  fs::create_symlink(victim, dir_ / "vol.img.partial-abcdefghijkl");
  r = vorn({"export", "open", e.parts[0].string(), "--out", img.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(victim), "someone else's\n");
  EXPECT_TRUE(sameFile(img, small()));
  EXPECT_TRUE(fs::is_symlink(dir_ / "vol.img.partial"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "vol.img.partial-abcdefghijkl"));
}
}  // namespace
