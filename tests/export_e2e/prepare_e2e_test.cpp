// `vorn export prepare` and `download` as an operator and a customer run
// them: the real s3backer writes ext4 volumes (encrypted and plain) into
// moto_server with authentication on; prepare copies them off into parts;
// verify and open give the volume back byte for byte; the zip parts pass
// unzip -t and zipinfo; download fetches them from an HTTPS server.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/internal/exports/sha256.hpp"
#include "tests/support/files.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/moto_store.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorn::testsupport::Proc;
using vorn::testsupport::TempDir;

Proc runIt(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  return vorn::testsupport::run(argv, {.env = env, .timeout = std::chrono::minutes(5)});
}
Proc shell(const std::string& script) { return runIt({"/bin/bash", "-c", script}); }

class PrepareE2E : public ::testing::Test {
 protected:
  TempDir tmp{"vorn-prepare-e2e"};

  Proc vorn(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), VORN_BIN);
    env.push_back("VORN_CONFIG_DIR=" + tmp / "cfg");
    return runIt(args, env);
  }
};

// Checks come before any store request, in the documented order.
TEST_F(PrepareE2E, FlagChecks) {
  const std::string ep = "--endpoint=http://127.0.0.1:1";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"bad/name", ep, "--bucket=b", "--out=o"}, 2, "volume \"bad/name\": letters, digits, - and _ only"},
      {{"vol1", "--bucket=b", "--out=o"}, 2, "--endpoint, --bucket and --out are required"},
      {{"vol1", "--endpoint=127.0.0.1:9000", "--bucket=b", "--out=o"}, 2, "must be a full http:// or https:// URL"},
      {{"vol1", ep, "--bucket=b", "--out=o", "--part-size=50MB"}, 2, "--part-size must be at least 64MB"},
      {{"vol1", ep, "--bucket=b", "--out=o", "--part-size=5 parsecs"}, 2, "--part-size: cannot read size"},
      {{"vol1", ep, "--bucket=b", "--out=o", "--plain", "--recipient=x"}, 2, "--recipient and --plain exclude each other"},
      {{"vol1", ep, "--bucket=b", "--out=o", "--recipient=nope"}, 2, "--recipient: "},
      {{"vol1", ep, "--bucket=b", "--out=o", "--parallel=0"}, 2, "--parallel must be between 1 and 32"},
      {{"vol1", ep, "--bucket=b", "--out=o", "--parallel=33"}, 2, "--parallel must be between 1 and 32"},
      {{"vol1", ep, "--bucket=b", "--out=o", "--part-size=64MiB", "--parallel=32"}, 1,
       "set VORN_EXPORT_S3_ACCESS_KEY and VORN_EXPORT_S3_SECRET_KEY in the environment (never on the command line)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"export", "prepare"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Proc p = vorn(args, {"VORN_EXPORT_S3_ACCESS_KEY=", "VORN_EXPORT_S3_SECRET_KEY="});
    EXPECT_EQ(p.code, c.code) << c.args[0] << " " << p.err;
    EXPECT_THAT(p.err, HasSubstr(c.err));
  }
  // --plain without --yes and without a terminal: refused before the store is asked.
  Proc p = vorn({"export", "prepare", "vol1", ep, "--bucket=b", "--out=o", "--plain"},
                {"VORN_EXPORT_S3_ACCESS_KEY=a", "VORN_EXPORT_S3_SECRET_KEY=b"});
  EXPECT_EQ(p.code, 5);
  EXPECT_THAT(p.err, HasSubstr("Export volume vol1 readable to anyone holding the media?"));
  p = vorn({"export", "download", "http://127.0.0.1/dl/x"});
  EXPECT_EQ(p.code, 2);
  EXPECT_THAT(p.err, HasSubstr("the link must be https://"));
}

// s3backer needs FUSE (root here); moto_server and boto3 are the store.
class StoreE2E : public PrepareE2E {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"s3backer", "fusermount3", "mke2fs"})
      if (shell(fmt::format("command -v {}", tool)).code != 0) skip_ = fmt::format("{} not found", tool);
    if (::geteuid() != 0 || !fs::exists("/dev/fuse")) skip_ = "FUSE mounts need root and /dev/fuse here";
    if (!skip_.empty()) return;
    moto_ = new vorn::testsupport::MotoStore("plainbkt,encbkt");
    if (!moto_->ok()) {
      skip_ = moto_->why();
      if (!moto_->unavailable()) failed_ = true;
      return;
    }
    work_ = new TempDir("vorn-store-e2e");
    // A volume of 96 MiB holding 70 MiB of random data: more than one part of 64 MiB.
    std::mt19937_64 r(7);
    std::string data(70 << 20, '\0');
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      auto v = r();
      std::memcpy(data.data() + i, &v, 8);
    }
    fs::create_directories(*work_ / "src/docs");
    vorn::testsupport::writeFile(*work_ / "src/docs/readme.txt", "what the volume holds\n");
    vorn::testsupport::writeFile(*work_ / "src/random.bin", data);
    vorn::testsupport::writeFile(*work_ / "pw", "correct horse battery staple\n", 0600);
    for (const auto& [bucket, flags] : {std::pair{"plainbkt", ""}, std::pair{"encbkt", "--encrypt --passwordFile=PW"}}) {
      std::string f = flags;
      if (auto at = f.find("PW"); at != std::string::npos) f.replace(at, 2, *work_ / "pw");
      std::string mnt = *work_ / (std::string("mnt-") + bucket);
      Proc p = shell(fmt::format(
          "set -e; img='{0}/{1}.img'; truncate -s 96M \"$img\"; mke2fs -q -F -t ext4 -b 4096 -d '{0}/src' \"$img\"; "
          "mkdir -p '{2}'; s3backer --baseURL='{3}/' --accessId='{4}' --accessKey='{5}' --blockSize=1M --size=96M "
          "--quiet {6} {1} '{2}'; dd if=\"$img\" of='{2}/file' bs=1M conv=notrunc status=none; sync; "
          "fusermount3 -u '{2}'; for i in $(seq 50); do mountpoint -q '{2}' || break; sleep 0.1; done",
          work_->path(), bucket, mnt, moto_->endpoint(), moto_->accessKey(), moto_->secretKey(), f));
      if (p.code != 0) {
        skip_ = "s3backer could not write the volume here: " + p.out + p.err;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete moto_;
    delete work_;
    moto_ = nullptr;
    work_ = nullptr;
  }
  void SetUp() override {
    if (failed_) FAIL() << skip_;
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  std::vector<std::string> storeEnv() const {
    return {"VORN_EXPORT_S3_ACCESS_KEY=" + moto_->accessKey(), "VORN_EXPORT_S3_SECRET_KEY=" + moto_->secretKey()};
  }
  Proc prepare(const std::string& bucket, const std::string& out, std::vector<std::string> more) {
    std::vector<std::string> args{"export", "prepare", "vol1", "--endpoint", moto_->endpoint(), "--bucket", bucket,
                                  "--prefix", "", "--out", out, "-o", "json"};
    args.insert(args.end(), more.begin(), more.end());
    return vorn(args, storeEnv());
  }
  // Opens the parts into an image and compares it with the volume s3backer was given.
  void openMatches(const std::vector<std::string>& parts, const std::string& bucket, const std::string& key = "") {
    std::vector<std::string> args{"export", "open"};
    args.insert(args.end(), parts.begin(), parts.end());
    const std::string img = tmp / "out.img";
    fs::remove(img);
    args.insert(args.end(), {"--out", img});
    if (!key.empty()) args.insert(args.end(), {"--key", key});
    Proc o = vorn(args);
    ASSERT_EQ(o.code, 0) << o.err;
    Proc c = shell(fmt::format("cmp '{}' '{}/{}.img'", img, work_->path(), bucket));
    EXPECT_EQ(c.code, 0) << c.out;
  }
  void verifies(const std::vector<std::string>& parts) {
    std::vector<std::string> args{"export", "verify"};
    args.insert(args.end(), parts.begin(), parts.end());
    Proc v = vorn(args);
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_THAT(v.out, HasSubstr("every checksum matches"));
  }
  static std::vector<std::string> partsOf(const Proc& p) {
    auto j = nlohmann::json::parse(p.out);
    return j["parts"].get<std::vector<std::string>>();
  }

  // An encrypted volume in directory and zip parts; a plain one refused,
  // sealed to an export key, and readable on request, then downloaded.
  void encryptedVolume();
  void plainVolume();

  static inline vorn::testsupport::MotoStore* moto_ = nullptr;
  static inline TempDir* work_ = nullptr;
  static inline std::string skip_;
  static inline bool failed_ = false;
};

// One test, so that the volumes are written once.
TEST_F(StoreE2E, PreparedPartsGiveTheVolumeBack) {
  encryptedVolume();
  if (HasFatalFailure()) return;
  plainVolume();
}

void StoreE2E::encryptedVolume() {
  // The volume's key file, where open looks for it by default.
  vorn::testsupport::writeFile(tmp / "vol1.key", vorn::testsupport::readFile(*work_ / "pw"), 0600);
  Proc dir = prepare("encbkt", tmp / "dir", {});
  ASSERT_EQ(dir.code, 0) << dir.err;
  auto j = nlohmann::json::parse(dir.out);
  EXPECT_EQ(j["scheme"], "volume-key");
  auto parts = partsOf(dir);
  ASSERT_EQ(parts.size(), 1u);
  verifies(parts);
  openMatches(parts, "encbkt", tmp / "vol1.key");

  Proc zip = prepare("encbkt", tmp / "zip", {"--archive", "--part-size", "64MiB", "--parallel", "8"});
  ASSERT_EQ(zip.code, 0) << zip.err;
  parts = partsOf(zip);
  ASSERT_EQ(parts.size(), 2u);
  for (const auto& z : parts) {
    Proc t = shell("unzip -t '" + z + "'");
    EXPECT_EQ(t.code, 0) << t.out;
    Proc v = shell("zipinfo -v '" + z + "'");
    EXPECT_EQ(v.code, 0) << v.out;
    EXPECT_THAT(v.out, HasSubstr("none (stored)"));
  }
  verifies({tmp / "zip"});
  openMatches({tmp / "zip"}, "encbkt", tmp / "vol1.key");
}

void StoreE2E::plainVolume() {
  Proc refused = prepare("plainbkt", tmp / "no", {});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("this volume is not encrypted: whoever holds the media could read it."));

  Proc key = vorn({"export", "keygen", "--out", tmp / "export.key", "-q"});
  ASSERT_EQ(key.code, 0) << key.err;
  std::string pub = key.out.substr(0, key.out.find('\n'));
  Proc sealed = prepare("plainbkt", tmp / "sealed", {"--recipient", pub, "--part-size", "64MiB"});
  ASSERT_EQ(sealed.code, 0) << sealed.err;
  auto parts = partsOf(sealed);
  ASSERT_EQ(parts.size(), 2u);
  verifies(parts);
  openMatches(parts, "plainbkt", tmp / "export.key");

  Proc plain = prepare("plainbkt", tmp / "plain", {"--plain", "--yes", "--archive", "--label", "job 1234"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  parts = partsOf(plain);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(vorn::testsupport::modeOf(parts[0]), 0600u);
  verifies(parts);
  openMatches(parts, "plainbkt");

  // The table form: the summary and the closing notice.
  Proc table = vorn({"export", "prepare", "vol1", "--endpoint", moto_->endpoint(), "--bucket", "plainbkt", "--prefix",
                     "", "--out", tmp / "table", "--plain", "--yes"},
                    storeEnv());
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("scheme:    none\n"));
  EXPECT_THAT(table.out, HasSubstr("part 1:    " + tmp / "table/VORN-EXPORT-vol1-"));
  EXPECT_THAT(table.out, HasSubstr("write each part directory to its own medium"));

  // The zip part behind a download link, fetched by the customer.
  vorn::testsupport::HTTPSServer server;
  const std::string file = fs::path(parts[0]).filename();
  const std::string data = vorn::testsupport::readFile(parts[0]);
  server.route("/dl/tok/", 200,
               fmt::format(R"({{"volume":"vol1","export_id":"x","scheme":"none","size_bytes":1,"bytes":{},"parts":[{{"n":1,"file":"{}","bytes":{},"sha256":"{}"}}]}})",
                           data.size(), file, data.size(), vorn::exports::sha256Hex(data)));
  server.file("/dl/tok/" + file, data, {vorn::testsupport::Fault::Cut});
  Proc dl = vorn({"export", "download", server.base() + "/dl/tok", "--to", tmp / "copy"},
                 {"VORN_CA_CERT=" + server.certFile()});
  ASSERT_EQ(dl.code, 0) << dl.err;
  EXPECT_THAT(dl.out, HasSubstr("parts:     1 (1 fetched, 0 already here), " + std::to_string(data.size()) + " bytes\n"));
  EXPECT_THAT(dl.out, HasSubstr("the volume was not encrypted; no key is needed"));
  EXPECT_THAT(dl.out, HasSubstr("resuming at"));
  verifies({tmp / "copy"});
}

}  // namespace
