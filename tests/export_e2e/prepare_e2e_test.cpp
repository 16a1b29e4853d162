// `vorn export prepare` and `download` as an operator and a customer run
// them: the real s3backer writes ext4 volumes (encrypted and plain) into
// moto_server with authentication on; prepare copies them off into parts;
// verify and open give the volume back byte for byte; the zip parts pass
// unzip -t and zipinfo; download fetches them from an HTTPS server.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/internal/exports/format.hpp"
#include "cli/internal/text/sha256.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/moto_store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vorn.hpp"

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
      // s3backer runs in the foreground of a background job: its blocks are
      // all in the store only once it has exited (it uploads what it still
      // holds after the unmount), so the job is waited for, a minute at most.
      Proc p = shell(fmt::format(
          "set -e; img='{0}/{1}.img'; truncate -s 96M \"$img\"; mke2fs -q -F -t ext4 -b 4096 -d '{0}/src' \"$img\"; "
          "mkdir -p '{2}'; s3backer -f --baseURL='{3}/' --accessId='{4}' --accessKey='{5}' --blockSize=1M --size=96M "
          "--quiet {6} {1} '{2}' >/dev/null 2>'{0}/s3backer-{1}.err' & pid=$!; "
          "for i in $(seq 100); do mountpoint -q '{2}' && break; sleep 0.1; done; mountpoint -q '{2}'; "
          "dd if=\"$img\" of='{2}/file' bs=1M conv=notrunc status=none; sync; fusermount3 -u '{2}'; "
          "for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
          "if kill -0 $pid 2>/dev/null; then kill $pid; echo 's3backer still uploading after a minute' >&2; exit 1; fi; "
          "wait $pid",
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
                           data.size(), file, data.size(), vorn::text::sha256Hex(data)));
  server.file("/dl/tok/" + file, data, {vorn::testsupport::Fault::Cut});
  Proc dl = vorn({"export", "download", server.base() + "/dl/tok", "--to", tmp / "copy"},
                 {"VORN_CA_CERT=" + server.certFile()});
  ASSERT_EQ(dl.code, 0) << dl.err;
  EXPECT_THAT(dl.out, HasSubstr("parts:     1 (1 fetched, 0 already here), " + std::to_string(data.size()) + " bytes\n"));
  EXPECT_THAT(dl.out, HasSubstr("the volume was not encrypted; no key is needed"));
  EXPECT_THAT(dl.out, HasSubstr("resuming at"));
  verifies({tmp / "copy"});
}

// ---- a prepare that is killed ----------------------------------------------------

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A prepare killed (-9) in the middle of a part leaves no part under a final
// name, only its partial one; the next run into the folder removes that,
// leaves alone a partial another run holds, keeps an earlier export's part,
// says all of it in one line on stderr, and writes an export that verifies.
// Against the fake store, which holds the killed run at one block.
TEST(KilledPrepareE2E, LeavesNoPartAndTheNextRunSaysWhatItFound) {
  constexpr int kBlock = 32768;  // blocks 0 to 6 more than the zip writer buffers
  vorn::testsupport::FakeStore store;
  for (std::uint32_t n = 0; n < 16; n++) {
    vorn::testsupport::FakeStore::Obj o{std::string(kBlock, static_cast<char>('a' + n)), {}};
    o.headers.emplace_back("x-amz-meta-s3backer-blocksize", std::to_string(kBlock));
    o.headers.emplace_back("x-amz-meta-s3backer-filesize", std::to_string(16 * kBlock));
    store.put("bkt", "vol1/" + vorn::exports::BlockName(n), std::move(o));
  }
  // Block 7, asked for the first time in a case, is held until the run is killed.
  std::atomic<bool> armed{false}, reached{false}, release{false};
  store.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/bkt/vol1/00000007" || !armed.exchange(false)) return false;
    reached = true;
    for (int i = 0; i < 12000 && !release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 503;
    return true;
  });

  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "zip parts" : "part folders");
    TempDir tmp{"vorn-killed-prepare"};
    const fs::path out = tmp / "out";
    std::vector<std::string> env = vorn::testsupport::vornEnvironment(
        {"VORN_CONFIG_DIR=" + tmp / "cfg", "HOME=" + tmp.path(), "VORN_EXPORT_S3_ACCESS_KEY=ak",
         "VORN_EXPORT_S3_SECRET_KEY=sk"});
    std::vector<std::string> args = {VORN_BIN, "export", "prepare", "vol1", "--endpoint=" + store.endpoint(),
                                     "--bucket=bkt", "--out=" + out.string(), "--plain", "--yes", "--parallel=1"};
    if (archive) args.push_back("--archive");
    auto idOf = [](const std::string& name) { return name.substr(std::string("VORN-EXPORT-vol1-").size(), 8); };

    // An earlier export, whole.
    Proc first = vorn::testsupport::run(args, {.env = env, .timeout = std::chrono::minutes(2)});
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_EQ(namesIn(out).size(), 1u);
    const std::string earlier = *namesIn(out).begin();

    // Killed while it waits for block 7: blocks before it are written.
    armed = true;
    reached = false;
    release = false;
    bool killed = false;
    vorn::testsupport::RunOptions o{.env = env, .timeout = std::chrono::minutes(2)};
    o.watch = [&](vorn::testsupport::Running& r) {
      if (killed || r.out().find("scheme none") == std::string::npos) return;
      for (int i = 0; i < 12000 && !reached; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r.signal(SIGKILL);
      killed = true;
    };
    Proc p = vorn::testsupport::run(args, o);
    release = true;
    ASSERT_TRUE(reached) << p.out << p.err;
    EXPECT_EQ(p.signal, SIGKILL) << p.out << p.err;
    std::set<std::string> names = namesIn(out);
    ASSERT_EQ(names.size(), 2u);
    names.erase(earlier);
    const std::string partial = *names.begin();
    const auto mark = partial.find(".partial-");
    ASSERT_NE(mark, std::string::npos) << partial << " stands under a final name";
    EXPECT_EQ(partial.size(), mark + 9 + 12) << partial;
    EXPECT_EQ(partial.substr(0, mark), "VORN-EXPORT-vol1-" + idOf(partial) + "-part01of01" + (archive ? ".zip" : ""));
    if (archive) {
      EXPECT_GT(fs::file_size(out / partial), 0u);
    } else {
      EXPECT_TRUE(fs::exists(out / partial / "blocks/00000006")) << "killed before the part was begun";
    }

    // A partial part that another run holds now.
    const std::string held = "VORN-EXPORT-vol1-0123abcd-part01of01" + std::string(archive ? ".zip" : "") +
                             ".partial-AbCdEfGhIjKl";
    if (archive) vorn::testsupport::writeFile(out / held, "PK");
    else fs::create_directories(out / held / "blocks");
    int lock = ::open((out / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    Proc again = vorn::testsupport::run(args, {.env = env, .timeout = std::chrono::minutes(2)});
    ::close(lock);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr(fmt::format(
                               "vorn: found in {}: removed an unfinished part that a stopped run left ({}); left {} "
                               "alone (another run is writing it now); kept part(s) [1] of 1 of another export, {}\n",
                               out.string(), partial, held, idOf(earlier))));
    names = namesIn(out);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_FALSE(names.count(partial));
    EXPECT_TRUE(names.count(held) && names.count(earlier));
    names.erase(held);
    names.erase(earlier);
    ASSERT_EQ(names.size(), 1u);
    const std::string fresh = *names.begin();
    EXPECT_EQ(fresh, "VORN-EXPORT-vol1-" + idOf(fresh) + "-part01of01" + (archive ? ".zip" : ""));
    Proc v = vorn::testsupport::run({VORN_BIN, "export", "verify", (out / fresh).string()}, {.env = env});
    EXPECT_EQ(v.code, 0) << v.err;
  }
}

}  // namespace
