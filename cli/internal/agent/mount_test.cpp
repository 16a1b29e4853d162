/*
 * Checks the pieces that mounting a volume relies on: text handling (SMB addresses, keychain
 * lines, host choice, folder names, iSCSI log lines) and the saved list of wanted mounts. The text
 * tests are mostly tables of inputs and wanted results and touch no files. The WantedMounts tests
 * use a real file in a temporary folder, and their steps build on what earlier remember and forget
 * calls left in it.
 */
#include "cli/internal/agent/mount.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "cli/internal/agent/volumes.hpp"
#include "cli/internal/agent/wanted.hpp"
#include "cli/internal/text/json.hpp"
#include "tests/support/files.hpp"

namespace vorn::agent {
namespace {

// Space and slash in the user are encoded, so they cannot end the user part early, while @ and :
// stay as they are.
TEST(SMB, URLEncodesUserAndShareOnly) {
  struct Case {
    std::string user, host, port, share, want;
  } cases[] = {
      {"vorn", "vorn-7.localhost", "4450", "media", "//vorn@vorn-7.localhost:4450/media"},
      {"a b/c", "h", "1", "s", "//a%20b%2Fc@h:1/s"},
      {"me@x:y", "h", "1", "s", "//me@x:y@h:1/s"},
      {"u", "h", "1", "view-tt 1", "//u@h:1/view-tt%201"},
  };
  for (const auto& c : cases) EXPECT_EQ(smbURL(c.user, c.host, c.port, c.share), c.want) << c.user;
}

TEST(SMB, KeychainLinesQuoteEveryWord) {
  EXPECT_EQ(keychainLine({"add-internet-password", "-a", "-odd \"user\" \\ 'x'", "-P", "4450"}),
            R"("add-internet-password" "-a" "-odd \"user\" \\ 'x'" "-P" "4450")");
  EXPECT_EQ(keychainLine({"-a", ""}), R"("-a" "")");
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
    EXPECT_FALSE(keychainLine({"-a", bad})) << bad;
}

TEST(SMB, ServerOfAMountSource) {
  auto s = smbServerOf("//a%20b%2Fc@vorn-7.localhost:4450/media");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user, "a b/c");
  EXPECT_EQ(s->host, "vorn-7.localhost");
  EXPECT_EQ(s->port, "4450");
  // A source without the leading // or without a user before an @ yields no server, so nfs sources
  // are told apart from SMB ones.
  EXPECT_FALSE(smbServerOf("127.0.0.1:/docs"));
  EXPECT_FALSE(smbServerOf("//host:1/share"));
}

TEST(SMB, HostRule) {
  struct Case {
    std::string container, smbHost, want;
  } cases[] = {
      {"vorn-7", "", "vorn-7.localhost"},
      {"vorn-7", "localhost", "vorn-7.localhost"},
      {"vorn-7", "127.0.0.1", "vorn-7.localhost"},
      {"vorn-7", "$(limactl list vorn)", "vorn-7.localhost"},
      {"vorn-7", "10.0.0.5", "10.0.0.5"},
      {"", "localhost", "localhost"},
      {"", "", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(smbHostFor(c.container, c.smbHost), c.want) << c.container << " " << c.smbHost;
}

TEST(Names, FolderNamesAndViewNames) {
  // Only what the mount table shows unambiguously: letters, digits, - and _.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3), "a b",
                                                         "..a", "a (b) on c", "line\nbreak", "x,y", "caf\xc3\xa9"})
    EXPECT_FALSE(checkName("the volume name", bad)) << bad;
  for (std::string good : {"media", "tt-2026", "Data_01", "a-b_c"}) EXPECT_TRUE(checkName("the volume name", good)) << good;
  EXPECT_EQ(checkName("the view name", "..").error().text(),
            "the view name \"..\" cannot be a folder name (letters, digits, - and _ only)");

  // A given name is returned untouched, spaces included. Otherwise the digits of the timestamp up
  // to its fraction follow tt-, so 03:04:05.123456 contributes 030405 and a text without digits
  // leaves a bare tt-.
  struct Case {
    std::string name, timestamp, want;
  } cases[] = {
      {"", "2026-01-02T03:04:05Z", "tt-20260102030405"},
      {"", "2026-01-02T03:04:05.123456Z", "tt-20260102030405"},
      {"", "yesterday", "tt-"},
      {" mine ", "2026", " mine "},
  };
  for (const auto& c : cases) EXPECT_EQ(viewName(c.name, c.timestamp), c.want) << c.timestamp;
}

TEST(ISCSI, AnnouncementLines) {
  // The first matching target wins, the user defaults to vorn, and a password that was never
  // announced is null. A value is the next word after the label, even on the following line: an
  // empty "CHAP user:" before "nextline rest" gives nextline.
  struct Case {
    std::string log;
    json want;
  } cases[] = {
      {"starting\ntarget iqn.2026-09.io.vornvale:media.7 ready\nCHAP user: vorn7\nCHAP password: s3cr3t! extra\n",
       {{"target", "iqn.2026-09.io.vornvale:media.7"}, {"chap_user", "vorn7"}, {"chap_password", "s3cr3t!"}}},
      {"chap password: lower\n", {{"target", ""}, {"chap_user", "vorn"}, {"chap_password", "lower"}}},
      {"CHAP SECRET:abc\n", {{"target", ""}, {"chap_user", "vorn"}, {"chap_password", "abc"}}},
      {"iqn.2026-09.io.vornvale:first iqn.2026-09.io.vornvale:second\n",
       {{"target", "iqn.2026-09.io.vornvale:first"}, {"chap_user", "vorn"}, {"chap_password", nullptr}}},
      {"CHAP user:   \nnextline rest\n", {{"target", ""}, {"chap_user", "nextline"}, {"chap_password", nullptr}}},
      {"iqn.2025-01.io.vornvale:old\n", {{"target", ""}, {"chap_user", "vorn"}, {"chap_password", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(iscsiDetails(c.log), c.want) << c.log;
}

TEST(WantedMountsFile, RememberForgetAndConcurrency) {
  testsupport::TempDir dir;
  WantedMounts w(dir / "config/mounts.json");
  EXPECT_TRUE(w.read().empty());
  ASSERT_TRUE(w.write({}));
  EXPECT_EQ(testsupport::readFile(w.path()), "null");
  EXPECT_EQ(testsupport::modeOf(w.path()), 0600u);
  EXPECT_EQ(testsupport::modeOf(dir / "config"), 0700u);

  EXPECT_TRUE(w.remember(12, "media"));
  EXPECT_TRUE(w.remember(12, "media-renamed"));  // a rename keeps the old name
  // A zero id or an empty name reports success but adds nothing.
  EXPECT_TRUE(w.remember(0, "x"));
  EXPECT_TRUE(w.remember(13, ""));
  EXPECT_TRUE(w.remember(14, "docs"));
  EXPECT_EQ(w.read(), (std::vector<wantedMount>{{12, "media"}, {14, "docs"}}));
  EXPECT_EQ(testsupport::readFile(w.path()),
            "[\n  {\n    \"volume_id\": 12,\n    \"name\": \"media\"\n  },\n  {\n    \"volume_id\": 14,\n    \"name\": \"docs\"\n  }\n]");
  EXPECT_TRUE(w.forget(0, "media-view-x"));  // a view's folder is no entry
  EXPECT_EQ(w.read().size(), 2u);
  EXPECT_TRUE(w.forget(14, ""));
  EXPECT_EQ(w.read(), (std::vector<wantedMount>{{12, "media"}}));
  EXPECT_TRUE(w.forget(0, "media"));
  EXPECT_TRUE(w.read().empty());

  testsupport::writeFile(w.path(), "{not json");
  EXPECT_TRUE(w.read().empty());

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Ids start at t * 100 + 1, so no two threads touch the same entry and a lost update shows
        // up in the final count.
        EXPECT_TRUE(w.remember(t * 100 + i + 1, "v" + std::to_string(t * 100 + i + 1)));
        if (i % 2) {
          EXPECT_TRUE(w.forget(t * 100 + i + 1, ""));
        }
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(text::parseJSON(testsupport::readFile(w.path())));
  // Of its 25 ids a thread forgets the 12 with odd i and keeps 13, which makes 104 for 8 threads.
  EXPECT_EQ(w.read().size(), 8u * 13u);
}

TEST(WantedMountsFile, AListThatCannotBeSavedIsAnError) {
  testsupport::TempDir dir;
  WantedMounts w(dir / "config/mounts.json");
  ASSERT_TRUE(w.remember(12, "media"));
  // Something else took the file's place: nothing can be renamed over it.
  ::unlink(w.path().c_str());
  ASSERT_EQ(::mkdir(w.path().c_str(), 0700), 0);
  // Both calls run while the list is built, before the first assertion, so forgetting is tried
  // against the blocked path as well as remembering.
  for (auto st : {w.remember(14, "docs"), w.forget(12, "")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("keeping the list of mounts: ")) << st.error().text();
  }
  ::rmdir(w.path().c_str());
  ASSERT_TRUE(w.remember(14, "docs"));
  // The entry for media went with the unlinked file, so docs stands alone.
  EXPECT_EQ(w.read(), (std::vector<wantedMount>{{14, "docs"}}));
}

}  // namespace
}  // namespace vorn::agent
