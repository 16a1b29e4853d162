// The release client against a loopback release server: releases signed by
// minisign, archives made by tar and zip, checksums by sha256sum.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/update/client.hpp"
#include "cli/internal/update/version.hpp"
#include "tests/support/files.hpp"
#include "tests/update_e2e/release.hpp"
#include "tests/update_e2e/release_server.hpp"

namespace vorn::update {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::readFile;

class Fetch : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"vorn-release"};
  std::optional<testsupport::Release> release;
  std::optional<testsupport::ReleaseServer> server;
  Client client;

  void SetUp() override {
    if (!testsupport::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
    release.emplace(dir.path());
    server.emplace(dir.path());
    client = Client{.Timeout = std::chrono::seconds(60), .DownloadBase = server->url() + "/dl//",
                    .PubKey = readFile(release->publicKeyFile()), .UserAgent = "vorn-cli/1.0.59 (darwin-arm64)"};
  }
  sys::Result<std::string> latestAndFetch() {
    release->writeIndex(server->url());
    auto m = client.Latest();
    if (!m) return std::unexpected(m.error());
    return client.Fetch(*m);
  }
};

TEST_F(Fetch, VerifiesAndUnpacksTarAndZipReleases) {
  release->publish("1.0.60", "program tar");
  auto got = latestAndFetch();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "program tar");
  // The list and its signature come from the archive's folder.
  EXPECT_EQ(server->requests(),
            (std::vector<std::string>{"/dl/cli/latest.json", "/dl/cli/1.0.60/SHA256SUMS",
                                      "/dl/cli/1.0.60/SHA256SUMS.minisig", "/dl/cli/1.0.60/vorn.tar.gz"}));
  EXPECT_THAT(server->agents(), ::testing::Each(std::string("vorn-cli/1.0.59 (darwin-arm64)")));

  release->publish("1.0.61", "program zip", "auto", "vorn.zip");
  got = latestAndFetch();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "program zip");

  // An index digest in upper case that matches the signed one passes.
  std::string digest = readFile(release->folder("1.0.61") + "/SHA256SUMS").substr(0, 64);
  for (char& c : digest) c = static_cast<char>(std::toupper(c));
  release->index()["files"]["darwin-arm64"]["sha256"] = digest;
  got = latestAndFetch();
  EXPECT_TRUE(got) << got.error().text();
}

TEST_F(Fetch, RefusesWhatTheSignedListDoesNotVouchFor) {
  // The index's digest differs: refused before the archive is downloaded.
  release->publish("1.0.60", "program", std::string(64, 'a'));
  server->clear();
  auto got = latestAndFetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "latest.json and the signed SHA256SUMS disagree about the archive checksum");
  EXPECT_THAT(server->requests(), Not(Contains("/dl/cli/1.0.60/vorn.tar.gz")));

  // The archive changed after signing.
  release->publish("1.0.60", "program", "");
  testsupport::writeFile(release->folder("1.0.60") + "/vorn.tar.gz", "tampered");
  got = latestAndFetch();
  EXPECT_EQ(got.error().text(), "downloaded archive does not match its signed checksum; not installing it");

  // The list changed after signing.
  release->publish("1.0.60", "program");
  testsupport::writeFile(release->folder("1.0.60") + "/SHA256SUMS",
                         readFile(release->folder("1.0.60") + "/SHA256SUMS") + "0000  other\n");
  got = latestAndFetch();
  EXPECT_EQ(got.error().text(), "minisign: signature does not match (the file is not what was released)");

  // The list names another archive.
  release->publish("1.0.60", "program");
  release->index()["files"]["darwin-arm64"]["url"] = "http://SERVER/dl/cli/1.0.60/vorn-other.tar.gz";
  got = latestAndFetch();
  EXPECT_EQ(got.error().text(), "SHA256SUMS has no entry for vorn-other.tar.gz");

  // Another key.
  release->publish("1.0.60", "program");
  std::filesystem::create_directories(dir / "other");
  testsupport::Release other(dir / "other");
  client.PubKey = readFile(other.publicKeyFile());
  got = latestAndFetch();
  EXPECT_EQ(got.error().text(), "minisign: signature was made with a different key");
}

TEST_F(Fetch, IndexAndServerErrors) {
  auto m = client.Latest();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), server->url() + "/dl/cli/latest.json: HTTP 404");

  release->publish("1.0.60", "program");
  release->index()["files"] = {{"linux-amd64", {{"url", "http://SERVER/x.tar.gz"}}}};
  release->writeIndex(server->url());
  m = client.Latest();
  ASSERT_TRUE(m);
  EXPECT_EQ(client.Fetch(*m).error().text(), "no build of 1.0.60 for darwin-arm64");

  release->index()["files"] = nlohmann::json::object();
  release->writeIndex(server->url());
  EXPECT_EQ(client.Latest().error().text(), "latest.json: no version or files");
  testsupport::writeFile(dir / "dl/cli/latest.json", "{not json");
  EXPECT_THAT(client.Latest().error().text(), ::testing::StartsWith("latest.json: "));

  release->publish("1.0.60", "program");
  std::filesystem::remove(release->folder("1.0.60") + "/SHA256SUMS.minisig");
  EXPECT_EQ(latestAndFetch().error().text(), server->url() + "/dl/cli/1.0.60/SHA256SUMS.minisig: HTTP 404");

  Client down{.Timeout = std::chrono::seconds(10), .DownloadBase = "http://127.0.0.1:1/dl"};
  EXPECT_THAT(down.Latest().error().text(), ::testing::StartsWith("cannot fetch http://127.0.0.1:1/dl/cli/latest.json: "));
  // A body longer than the limit is cut there.
  testsupport::writeFile(dir / "big", std::string(5000, 'x'));
  EXPECT_EQ(client.get(server->url() + "/big", 100)->size(), 100u);
}

TEST_F(Fetch, ARefusedRedirectIsAFailureToFetch) {
  // Only http and https are followed from http (https only from https); a
  // refused target is the transport's failure, not a malformed address.
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/latest.json"}) {
    SCOPED_TRACE(target);
    server->redirect("/dl/cli/latest.json", target);
    auto m = client.Latest();
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().text(), ::testing::StartsWith("cannot fetch " + server->url() + "/dl/cli/latest.json: "));
  }
  // A followed redirect serves the index.
  release->publish("1.0.60", "program");
  release->writeIndex(server->url());
  std::filesystem::rename(dir / "dl/cli/latest.json", dir / "dl/cli/moved.json");
  server->redirect("/dl/cli/latest.json", server->url() + "/dl/cli/moved.json", 301);
  auto m = client.Latest();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "1.0.60");
  // An address that does not parse is still the parser's complaint.
  Client bad{.Timeout = std::chrono::seconds(10), .DownloadBase = "http://[::1/dl"};
  EXPECT_THAT(bad.Latest().error().text(), ::testing::StartsWith("parse \"http://[::1/dl/cli/latest.json\": "));
}

// The time-out is for a fetch that makes no progress: a slow but steady one
// goes on past it.
TEST_F(Fetch, ASlowSteadyDownloadIsNotCutOff) {
  const std::string content(64 * 1024, 'x');
  server->pace("/slow", content, 4 * 1024, std::chrono::milliseconds(150));  // about 2.4 s in all
  Client slow{.Timeout = std::chrono::seconds(1), .DownloadBase = server->url() + "/dl"};
  auto got = slow.get(server->url() + "/slow", 1 << 20);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, content);
  // A server that stops sending is still given up on.
  server->pace("/stalled", content, 4 * 1024, std::chrono::seconds(3));
  auto stalled = slow.get(server->url() + "/stalled", 1 << 20);
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().text(), ::testing::StartsWith("cannot fetch " + server->url() + "/stalled: "));
}

// A server that trickles (a few bytes a second) makes no progress, and one
// that sends steadily but for too long runs out of the fetch's whole time:
// either ends the fetch long before the content would be complete.
TEST_F(Fetch, ATricklingOrEndlessDownloadEnds) {
  struct Case {
    const char* what;
    std::size_t piece;
    std::chrono::milliseconds every;
    Client client;
  } cases[] = {
      {"trickle", 1, std::chrono::milliseconds(200), Client{.Timeout = std::chrono::seconds(1)}},
      {"endless", 2048, std::chrono::milliseconds(100),
       Client{.Timeout = std::chrono::seconds(30), .Deadline = std::chrono::seconds(1)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // About 40 s of content at the server's pace.
    const std::string content(c.piece * 200, 'x');
    server->pace(std::string("/") + c.what, content, c.piece, c.every);
    c.client.DownloadBase = server->url() + "/dl";
    auto got = c.client.get(server->url() + "/" + c.what, 1 << 20);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), ::testing::StartsWith("cannot fetch " + server->url() + "/"));
  }
}

TEST_F(Fetch, AnotherPlatformsArchiveIsRefused) {
  // Signed and listed, but named for another platform: refused before it is downloaded.
  release->publish("1.0.60", "linux program", "auto", "vorn-1.0.60-linux-x86_64.tar.gz");
  server->clear();
  auto got = latestAndFetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "SHA256SUMS gives vorn-1.0.60-linux-x86_64.tar.gz to another platform (linux), not darwin-arm64; not "
            "installing it");
  EXPECT_THAT(server->requests(), Not(Contains("/dl/cli/1.0.60/vorn-1.0.60-linux-x86_64.tar.gz")));

  // The names other builds commonly carry.
  for (const std::string name : {"vorn-2.0.0-x86_64-apple-darwin.tar.gz", "vorn-2.0.0-linux.tar.gz",
                                 "vorn-2.0.0-osx-x64.tar.gz", "vorn-2.0.0-x86_64-unknown-linux-gnu.tar.gz"}) {
    SCOPED_TRACE(name);
    release->publish("1.0.60", "other program", "auto", name);
    server->clear();
    got = latestAndFetch();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), ::testing::StartsWith("SHA256SUMS gives " + name + " to another platform ("));
    EXPECT_THAT(server->requests(), Not(Contains("/dl/cli/1.0.60/" + name)));
  }

  release->publish("1.0.60", "mac program", "auto", "vorn-1.0.60-darwin-arm64.tar.gz");
  got = latestAndFetch();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "mac program");
}

TEST_F(Fetch, AnEmptyProgramIsNeverInstalled) {
  release->publish("1.0.60", "");
  EXPECT_EQ(latestAndFetch().error().text(), "vorn.tar.gz: the vorn inside is empty");
}

}  // namespace
}  // namespace vorn::update
