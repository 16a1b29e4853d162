// `vorn export download` as two users at once would run it: two processes
// into one folder, against an HTTPS server on 127.0.0.1.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/text/sha256.hpp"
#include "tests/support/files.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/vorn.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorn::testsupport::Proc;
using vorn::testsupport::TempDir;

const std::string kPart = "VORN-EXPORT-vol1-0a1b2c3d-part01of01.zip";

// While one run fetches into a folder, a second run into it is refused at
// once and changes nothing; the first finishes with the part intact.
TEST(DownloadE2E, OneRunPerFolder) {
  TempDir tmp{"vorn-download-e2e"};
  vorn::testsupport::HTTPSServer server;
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 % 251);
  server.route("/dl/tok/", 200,
               fmt::format(R"({{"volume":"vol1","export_id":"0a1b2c3d4e5f6071","scheme":"none","size_bytes":1,"bytes":{},"parts":[{{"n":1,"file":"{}","bytes":{},"sha256":"{}"}}]}})",
                           data.size(), kPart, data.size(), vorn::text::sha256Hex(data)));
  server.file("/dl/tok/" + kPart, data);
  // The first request for the part waits until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, go = false;
  server.before([&](const std::string& path) {
    if (path != "/dl/tok/" + kPart) return;
    std::unique_lock lock(mu);
    if (asked) return;
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::minutes(1), [&] { return go; });
  });
  const std::string folder = tmp / "copy";
  auto download = [&] {
    return vorn::testsupport::runVorn({"export", "download", server.base() + "/dl/tok", "--to", folder},
                                      {.env = {"VORN_CONFIG_DIR=" + tmp / "cfg", "VORN_CA_CERT=" + server.certFile()}});
  };
  Proc first;
  std::thread t([&] { first = download(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
  }
  Proc second = download();
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(second.code, 1) << second.out << second.err;
  EXPECT_EQ(second.err, "vorn: " + folder + " is in use by another download into it; let that one finish, or download into "
                        "another folder\n");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("parts:     1 (1 fetched, 0 already here), " + std::to_string(data.size()) + " bytes\n"));
  EXPECT_EQ(vorn::testsupport::readFile(fs::path(folder) / kPart), data);
  EXPECT_FALSE(fs::exists(fs::path(folder) / (kPart + ".part")));

  // Once it has ended, the folder is free again.
  Proc again = download();
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("(0 fetched, 1 already here)"));
}

// A copy whose blocks anyone could read (scheme "none") is its owner's
// alone, folder and parts, as `prepare` writes it; an encrypted one is not
// held back. The global --ca-cert and --insecure act on the link as
// VORN_CA_CERT and VORN_INSECURE do, and a certificate that is not trusted
// says how to trust it.
TEST(DownloadE2E, PrivateCopiesAndTrustFlags) {
  TempDir tmp{"vorn-download-e2e"};
  vorn::testsupport::HTTPSServer server;
  const std::string data(64 << 10, 'd');
  for (const char* scheme : {"none", "volume-key"}) {
    server.route(std::string("/dl/") + scheme + "/", 200,
                 fmt::format(R"({{"volume":"vol1","export_id":"0a1b2c3d4e5f6071","scheme":"{}","size_bytes":1,"bytes":{},"parts":[{{"n":1,"file":"{}","bytes":{},"sha256":"{}"}}]}})",
                             scheme, data.size(), kPart, data.size(), vorn::text::sha256Hex(data)));
    server.file(std::string("/dl/") + scheme + "/" + kPart, data);
  }
  auto download = [&](const std::string& scheme, const std::string& folder, std::vector<std::string> flags,
                      std::vector<std::string> env) {
    std::vector<std::string> args = {"export", "download", server.base() + "/dl/" + scheme, "--to", folder};
    args.insert(args.end(), flags.begin(), flags.end());
    env.push_back("VORN_CONFIG_DIR=" + tmp / "cfg");
    return vorn::testsupport::runVorn(args, {.env = env});
  };
  auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };

  struct Case {
    const char* what;
    std::string scheme;
    std::vector<std::string> flags, env;
    bool secret;
  };
  const Case cases[] = {
      {"--ca-cert, readable copy", "none", {"--ca-cert", server.certFile()}, {}, true},
      {"VORN_CA_CERT, encrypted copy", "volume-key", {}, {"VORN_CA_CERT=" + server.certFile()}, false},
      {"--insecure", "none", {"--insecure"}, {}, true},
      {"VORN_INSECURE", "none", {}, {"VORN_INSECURE=1"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = tmp / ("copy" + std::to_string(n++));
    Proc p = download(c.scheme, folder, c.flags, c.env);
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(vorn::testsupport::readFile(folder / kPart), data);
    if (c.secret) {
      EXPECT_EQ(modeOf(folder), fs::perms(0700));
      EXPECT_EQ(modeOf(folder / kPart), fs::perms(0600));
    } else {
      EXPECT_EQ(modeOf(folder / kPart) & fs::perms::others_read, fs::perms::others_read);
    }
  }
  // A readable copy left open by an earlier run is made private when kept.
  const fs::path old = tmp / "old";
  fs::create_directories(old);
  vorn::testsupport::writeFile(old / kPart, data);
  fs::permissions(old, fs::perms(0755));
  fs::permissions(old / kPart, fs::perms(0644));
  Proc kept = download("none", old, {"--ca-cert", server.certFile()}, {});
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_THAT(kept.out, HasSubstr("(0 fetched, 1 already here)"));
  EXPECT_EQ(modeOf(old), fs::perms(0700));
  EXPECT_EQ(modeOf(old / kPart), fs::perms(0600));

  Proc untrusted = download("none", tmp / "untrusted", {}, {});
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_THAT(untrusted.err, HasSubstr("give --ca-cert <file> or set VORN_CA_CERT"));
}

}  // namespace
