// Every command that reports a file written has it on disk first: strace
// shows, for each file the command wrote and each folder it wrote into, an
// fsync before the line that says so. One case a command that writes a
// result: a key, the parts of `prepare` (folders and zips), the image of
// `open` (with its VHD footer), the parts of `download` and the tree that
// `extract` writes (synced with its whole file system, as a tree may be of
// any size and depth).
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/exports/format.hpp"
#include "cli/internal/text/sha256.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vorn.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::testsupport::Proc;
using vorn::testsupport::TempDir;

constexpr int kBlock = 4096;
constexpr std::uint32_t kBlocks = 512;  // a 2 MiB volume

// A run of vorn under strace: its result, and the paths synced before the
// first write that carries `marker`.
struct Traced {
  Proc proc;
  std::set<std::string> synced;
  bool fileSystemSynced = false;  // a syncfs: everything written is on disk
  bool markerSeen = false;
};

Traced runTraced(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& marker) {
  const std::string log = dir + "/strace.log";
  std::vector<std::string> argv = {"strace", "-f", "-y", "-s", "512", "-e", "trace=fsync,fdatasync,syncfs,write",
                                   "-o", log, VORN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // A leak check cannot run under ptrace: a sanitized build checks leaks in
  // every other test, not in this one.
  std::vector<std::string> full = env;
  const char* asan = std::getenv("ASAN_OPTIONS");
  full.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  Traced t;
  t.proc = vorn::testsupport::run(argv, {.env = vorn::testsupport::vornEnvironment(full),
                                         .timeout = std::chrono::minutes(2)});
  const std::string text = vorn::testsupport::readFile(log);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find(" write(") != std::string::npos && line.find(marker) != std::string::npos) {
      t.markerSeen = true;
      break;
    }
    if (line.find(" syncfs(") != std::string::npos && line.find(") = 0") != std::string::npos)
      t.fileSystemSynced = true;
    for (const char* call : {" fsync(", " fdatasync("}) {
      auto p = line.find(call);
      if (p == std::string::npos || line.find(") = 0") == std::string::npos) continue;
      auto open = line.find('<', p), close = line.find(">)", p);
      if (open == std::string::npos || close == std::string::npos) continue;
      // A file written through a temporary (".<name>.tmp-XXXXXX", or an
      // image's or a part's "<name>.partial-XXXXXXXXXXXX", a part folder's
      // files below it) is synced under that name, before it is put in place.
      fs::path synced = line.substr(open + 1, close - open - 1);
      const std::string base = synced.filename().string();
      if (auto tmp = base.rfind(".tmp-"); base.starts_with('.') && tmp != std::string::npos)
        synced = synced.parent_path() / base.substr(1, tmp - 1);
      fs::path named;
      for (const auto& element : synced) {
        const std::string e = element.string();
        const auto partial = e.rfind(".partial-");
        named /= partial == std::string::npos ? e : e.substr(0, partial);
      }
      t.synced.insert(named.string());
    }
  }
  fs::remove(log);
  return t;
}

// The file or folder `p` and everything below it, with the folder holding it.
std::vector<std::string> treeAndParent(const fs::path& p) {
  std::vector<std::string> out = {p.string(), p.parent_path().string()};
  if (fs::is_directory(p))
    for (const auto& e : fs::recursive_directory_iterator(p)) out.push_back(e.path().string());
  return out;
}

class WrittenE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_FAIL() << "strace is needed (scripts/setup installs it)";
    // An ext4 volume that mke2fs made from a small tree, its blocks that
    // are not all zeros in the store.
    const fs::path src = tmp / "src", img = tmp / "vol1.img";
    fs::create_directories(src / "docs/deep");
    vorn::testsupport::writeFile(src / "docs/readme.txt", "what the volume holds\n");
    vorn::testsupport::writeFile(src / "docs/deep/notes.txt", std::string(10000, 'n'));
    const std::string mk = fmt::format("truncate -s {} '{}' && mke2fs -q -F -t ext4 -b {} -N 64 -d '{}' '{}' >/dev/null 2>&1",
                                       kBlocks * kBlock, img.string(), kBlock, src.string(), img.string());
    ASSERT_EQ(std::system(mk.c_str()), 0) << mk;
    const std::string data = vorn::testsupport::readFile(img);
    for (std::uint32_t n = 0; n < kBlocks; ++n) {
      std::string block = data.substr(std::size_t(n) * kBlock, kBlock);
      if (block.find_first_not_of('\0') == std::string::npos) continue;
      vorn::testsupport::FakeStore::Obj o{std::move(block), {}};
      o.headers.emplace_back("x-amz-meta-s3backer-blocksize", std::to_string(kBlock));
      o.headers.emplace_back("x-amz-meta-s3backer-filesize", std::to_string(kBlocks * kBlock));
      store.put("bkt", "vol1/" + vorn::exports::BlockName(n), std::move(o));
    }
  }

  std::vector<std::string> env() const {
    return {"VORN_CONFIG_DIR=" + tmp / "cfg", "HOME=" + tmp.path(), "VORN_EXPORT_S3_ACCESS_KEY=ak",
            "VORN_EXPORT_S3_SECRET_KEY=sk"};
  }
  std::vector<std::string> prepare(const std::string& out, bool archive) const {
    std::vector<std::string> a = {"export", "prepare", "vol1", "--endpoint=" + store.endpoint(), "--bucket=bkt",
                                  "--out=" + out, "--plain", "--yes"};
    if (archive) a.push_back("--archive");
    return a;
  }

  TempDir tmp{"vorn-written-e2e"};
  vorn::testsupport::FakeStore store;
};

TEST_F(WrittenE2E, EveryReportedFileIsSyncedWithItsFolderFirst) {
  vorn::testsupport::HTTPSServer server;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string marker;                    // the text of the line that reports the write
    std::function<fs::path()> written;     // what it wrote (a file, or a folder with what is below it)
  };
  const fs::path out = tmp / "out", zips = tmp / "zips", copy = tmp / "copy";
  // The one result in a folder (a download's lock file is not one).
  auto only = [](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
      if (!e.path().filename().string().starts_with(".")) return e.path();
    return fs::path();
  };
  std::vector<Case> cases = {
      {"keygen", {"export", "keygen", "--out", tmp / "keys/k.key"}, "private key written to",
       [&] { return fs::path(tmp / "keys/k.key"); }},
      {"prepare, part folders", prepare(out, false), "part 1 of 1 written", [&] { return only(out); }},
      {"prepare, zip parts", prepare(zips, true), "part 1 of 1 written", [&] { return only(zips); }},
      {"open --vhd", {"export", "open", "PART", "--out", tmp / "vol1.vhd", "--vhd"}, "blocks written",
       [&] { return fs::path(tmp / "vol1.vhd"); }},
      {"download", {"export", "download", server.base() + "/dl/tok", "--to", copy, "--ca-cert", server.certFile()},
       "parts:", [&] { return only(copy); }},
      {"extract", {"export", "extract", "PART", "--to", tmp / "tree"}, tmp / "tree" + ": ",
       [&] { return fs::path(tmp / "tree"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "open --vhd" || c.what == "extract") c.args[2] = only(out).string();
    if (c.what == "download") {
      // The zip part prepared above, served behind a link.
      const fs::path zip = only(zips);
      const std::string data = vorn::testsupport::readFile(zip);
      const std::string name = zip.filename().string();
      server.route("/dl/tok/", 200,
                   fmt::format(R"({{"volume":"vol1","export_id":"0a1b2c3d4e5f6071","scheme":"none","size_bytes":1,"bytes":{},"parts":[{{"n":1,"file":"{}","bytes":{},"sha256":"{}"}}]}})",
                               data.size(), name, data.size(), vorn::text::sha256Hex(data)));
      server.file("/dl/tok/" + name, data);
    }
    Traced t = runTraced(tmp.path(), c.args, env(), c.marker);
    ASSERT_EQ(t.proc.code, 0) << t.proc.err;
    ASSERT_TRUE(t.markerSeen) << t.proc.out << t.proc.err;
    for (const auto& p : treeAndParent(c.written()))
      EXPECT_TRUE(t.synced.count(p) || t.fileSystemSynced) << p << " was not synced first";
  }
}

}  // namespace
